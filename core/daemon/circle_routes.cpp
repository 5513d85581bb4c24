// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/circle_routes.hpp"

#include <mutex>
#include <optional>

#include "core/circle/circle_state.hpp"
#include "core/control/json_body.hpp"
#include "core/daemon/daemon_circle.hpp"
#include "core/net/node.hpp"
#include "core/tunnels/forward.hpp"
#include "core/util/error.hpp"
#include "core/util/log.hpp"
#include "core/util/runtime.hpp"

namespace tervik::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::daemon";
constexpr const char* OK_REPLY = R"({"ok":true})";

// Blocking jobs capture the coroutine's locals by reference: g++ 12 destroys
// closure temporaries of a co_await operand twice, so closures there must
// own nothing.

}  // namespace

boost::asio::awaitable<void> remove_member(std::shared_ptr<Daemon> daemon, std::string machine) {
  Daemon& d = *daemon;
  MachineId id;
  auto remove = [&] {
    id = resolve_machine(d, machine);
    if (id == d.id()) fail("use `leave` to leave the circle");
    {
      std::unique_lock lock(d.circle_mutex);
      if (!d.circle_log) fail("no circle");
      circle::append_circle_op(*d.circle_log, d.machine_key, circle::RemoveMember{id});
    }
    save_circle(d);
    d.peers.remove(id);
  };
  {
    AsyncMutex::Guard changes = co_await d.circle_changes.lock();
    co_await run_blocking(remove);
  }
  co_await tunnels::stop_forwards_to_machine(*d.forwards, id);
  // Every connection with the machine ends now, the streams being served on
  // them too; it learns of its removal when it next asks for the log.
  d.node->cut_off_peer(id, net::REFUSED_CLOSE_CODE, net::REMOVED_FROM_CIRCLE_REASON);
  log_info(LOG_TARGET, "removed {} from the circle", id.short_id());
}

boost::asio::awaitable<void> leave_circle(std::shared_ptr<Daemon> daemon) {
  Daemon& d = *daemon;
  auto snapshot = [&] { return circle_snapshot(d); };
  std::optional<circle::CircleState> state = co_await run_blocking(snapshot);
  if (!state) fail("not in a circle");
  if (state->controller == d.id() && state->members.size() > 1) {
    fail("the controller cannot leave while other machines are members; remove them first");
  }
  for (const auto& [id, name] : state->members) {
    co_await tunnels::stop_forwards_to_machine(*d.forwards, id);
    if (id != d.id()) d.node->cut_off_peer(id, net::REFUSED_CLOSE_CODE, net::REMOVED_FROM_CIRCLE_REASON);
  }
  auto forget = [&] {
    {
      std::unique_lock lock(d.circle_mutex);
      d.circle_log.reset();
    }
    d.peers.clear();
    save_circle(d);
  };
  co_await run_blocking(forget);
  log_info(LOG_TARGET, "left the circle '{}'", state->name);
}

boost::asio::awaitable<void> network_changed(std::shared_ptr<Daemon> daemon) {
  co_await daemon->node->network_changed();
  daemon->gossip_wake.notify_waiters();
}

void add_circle_routes(control::Router& router, std::shared_ptr<Daemon> daemon) {
  router.del("/v1/circle/members/{machine}",
             [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
               co_await remove_member(daemon, req.param("machine"));
               co_return control::Response::json(OK_REPLY);
             });
  router.patch("/v1/circle/members/{machine}",
               [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
                 auto body = control::read_json_body<RenameBody>(req);
                 const std::string& machine = req.param("machine");
                 auto rename = [&] { rename_member(*daemon, machine, body.name); };
                 AsyncMutex::Guard changes = co_await daemon->circle_changes.lock();
                 co_await run_blocking(rename);
                 co_return control::Response::json(OK_REPLY);
               });
  router.post("/v1/circle/leave", [daemon](control::Request&) -> boost::asio::awaitable<control::Response> {
    co_await leave_circle(daemon);
    co_return control::Response::json(OK_REPLY);
  });
}

void add_network_route(control::Router& router, std::shared_ptr<Daemon> daemon) {
  router.post("/v1/network/changed", [daemon](control::Request&) -> boost::asio::awaitable<control::Response> {
    co_await network_changed(daemon);
    co_return control::Response::json(OK_REPLY);
  });
}

}  // namespace tervik::daemon
