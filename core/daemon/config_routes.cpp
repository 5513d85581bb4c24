#include "core/daemon/config_routes.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/control/json_body.hpp"
#include "core/daemon/daemon_circle.hpp"
#include "core/daemon/daemon_gates.hpp"
#include "core/util/error.hpp"
#include "core/util/json.hpp"
#include "core/util/runtime.hpp"
#include "core/util/text.hpp"

using tervik::config::Config;
using tervik::config::CONFIG_FILE;
using tervik::config::load_config_file;
using tervik::config::view_config;
using tervik::config::write_config_file;

namespace tervik::daemon {

namespace asio = boost::asio;

namespace {

void apply(Config& c, const ConfigPatch& p) {
  if (p.machine_name) c.machine_name = *p.machine_name;
  if (p.allow_remote_agents) c.allow_remote_agents = *p.allow_remote_agents;
  if (p.rendezvous_url) c.rendezvous_url = *p.rendezvous_url;
  if (p.remote_approvers) c.remote_approvers = *p.remote_approvers;
  if (p.auto_update) c.auto_update = *p.auto_update;
  if (p.update_channel) c.update_channel = *p.update_channel;
}

// A handler's text reply, or 500 with the writer's failure as plain text.
control::Response view_reply(const std::function<std::string()>& view) {
  try {
    return control::Response::json(view());
  } catch (const Error& e) {
    return control::Response::text(500, e.text());
  }
}

}  // namespace

bool valid_update_channel(std::string_view channel) {
  if (channel.empty()) return false;
  for (char c : channel) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string get_config(const Daemon& daemon) { return view_config(config_snapshot(daemon)); }

std::string patch_config(Daemon& daemon, const ConfigPatch& patch) {
  // Normalise and check the whole patch first, so that a refusal changes
  // nothing.
  ConfigPatch p = patch;
  std::optional<circle::CircleState> circle;
  if (p.machine_name) {
    p.machine_name = std::string(trim_whitespace(*p.machine_name));
    if (p.machine_name->empty()) fail("machine name cannot be empty");
    circle::check_machine_name(*p.machine_name);
    // The circle's names are known here: a name that another member answers
    // to is refused before anything is saved, on the controller and on any
    // other member alike.
    circle = circle_snapshot(daemon);
    if (circle) circle::check_member_name_free(*circle, daemon.id(), *p.machine_name);
  }
  if (p.update_channel) {
    std::string channel = to_lowercase(trim_whitespace(*p.update_channel));
    if (!valid_update_channel(channel)) fail("invalid update channel '{}'", channel);
    p.update_channel = std::move(channel);
  }
  // Approvers are stored as machine ids: a name would grant the right to
  // whichever member takes that name later.
  if (p.remote_approvers) p.remote_approvers = resolve_remote_approvers(daemon, *p.remote_approvers);

  std::filesystem::path path = daemon.data_dir / CONFIG_FILE;
  Config reply;
  {
    std::unique_lock lock(daemon.config_mutex);
    auto file = load_config_file(path);
    Config file_copy = file ? std::move(*file) : daemon.config;
    Config live = daemon.config;
    apply(file_copy, p);
    apply(live, p);
    write_config_file(path, file_copy);
    daemon.config = live;
    reply = std::move(live);
  }
  // This machine's name in its circle follows: the controller renames itself
  // at once; a member's new name waits for the controller to accept it (the
  // PATCH route asks it at once, gossip again until it does).
  if (p.machine_name && circle) {
    if (circle->controller == daemon.id()) {
      rename_member(daemon, "self", *p.machine_name);
    } else {
      auto current = circle->members.find(daemon.id());
      bool same = current != circle->members.end() && current->second == *p.machine_name;
      set_pending_rename(daemon, same ? std::nullopt : p.machine_name);
    }
  }
  return view_config(reply);
}

namespace {

// On a member whose new name waits for the controller: asks the controller
// now; when it refuses or cannot be reached, the reply `body` gains
// "rename_pending", the sentence that tells the user so.
boost::asio::awaitable<std::string> ask_pending_rename(std::shared_ptr<Daemon> daemon, std::string body) {
  std::optional<std::string> name = pending_rename(*daemon);
  auto circle = circle_snapshot(*daemon);
  if (!name || !circle || circle->controller == daemon->id()) co_return body;
  std::optional<std::string> failure = co_await rename_through_controller(daemon, circle->controller, *name);
  if (!failure || body.size() < 2 || body.back() != '}') co_return body;
  auto current = circle->members.find(daemon->id());
  std::string old_name = current != circle->members.end() ? current->second : daemon->id().short_id();
  std::string note = fmt::format(
      "the circle still calls this machine '{}' until its controller {} accepts the new name; it is asked again "
      "whenever it is reached ({})",
      old_name, machine_display_name(*daemon, circle->controller), *failure);
  body.pop_back();
  body += R"(,"rename_pending":)" + json::to_json_compact(note) + "}";
  co_return body;
}

}  // namespace

void add_config_routes(control::Router& router, std::shared_ptr<Daemon> daemon) {
  router.get("/v1/config", [daemon](control::Request&) -> boost::asio::awaitable<control::Response> {
    co_return view_reply([&] { return get_config(*daemon); });
  });
  router.patch("/v1/config", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    auto patch = control::read_json_body<ConfigPatch>(req);
    // A new name may rename this machine in its circle.
    std::optional<AsyncMutex::Guard> changes;
    if (patch.machine_name) changes = co_await daemon->circle_changes.lock();
    // By reference: the callable is moved through the blocking pool, and
    // g++ 12 mishandles non-trivial captures carried out of a coroutine this
    // way; the frame's locals outlive the wait.
    std::string body = co_await run_blocking([&] { return patch_config(*daemon, patch); });
    changes.reset();
    if (patch.machine_name) body = co_await ask_pending_rename(daemon, std::move(body));
    co_return control::Response::json(std::move(body));
  });
}

}  // namespace tervik::daemon
