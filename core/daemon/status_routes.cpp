#include "core/daemon/status_routes.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "build_config.hpp"
#include "core/agents/session.hpp"
#include "core/daemon/update_routes.hpp"
#include "core/net/node.hpp"
#include "core/updates/update_record.hpp"
#include "core/util/json.hpp"
#include "core/util/runtime.hpp"
#include "core/util/sleep.hpp"
#include "core/util/text.hpp"

using tervik::config::Config;

namespace tervik::control {

namespace asio = boost::asio;

std::optional<std::string> status_relay_url(const EndpointAddr& addr) {
  for (const auto& a : addr.addrs) {
    if (const auto* relay = std::get_if<RelayUrl>(&a)) {
      std::string url = relay->url;
      while (!url.empty() && url.back() == '/') url.pop_back();
      while (!url.empty() && url.back() == '.') url.pop_back();
      return url;
    }
  }
  return std::nullopt;
}

StatusView status_view(const daemon::Daemon& d) { return status_view(d, updates::probe_install(*d.update)); }

StatusView status_view(const daemon::Daemon& d, const updates::InstallProbe& probe) {
  StatusView v;
  v.me = daemon::machine_view(d, d.id());
  if (auto circle = daemon::circle_snapshot(d)) {
    CircleView c;
    for (const auto& [id, member] : circle->members) c.members.push_back(daemon::machine_view(d, id));
    c.id = circle->circle_id;
    c.name = circle->name;
    c.controller = circle->controller;
    c.is_controller = circle->controller == d.id();
    v.circle = std::move(c);
  }
  Config config = daemon::config_snapshot(d);
  v.rendezvous_url = config.rendezvous_url;
  v.workshop_dir = to_valid_utf8(config.workshop_dir.native());
  v.proxy_port = config.proxy_port;
  v.allow_remote_agents = config.allow_remote_agents;
  v.models_port = config.models_port;
  v.version = build::VERSION;
  v.addr = d.node->addr();
  v.relay_url = status_relay_url(v.addr);
  v.update = updates::build_update_view(*d.update, config, d.sessions->count_running_sessions(), probe);
  return v;
}

void add_status_route(Router& router, std::shared_ptr<daemon::Daemon> daemon) {
  router.get("/v1/status", [daemon](Request&) -> boost::asio::awaitable<Response> {
    // The install probes touch files: off the async threads, and only when
    // the last ones are older than STATUS_PROBE_MAX_AGE.
    std::optional<updates::InstallProbe> probe = daemon->update->recent_probe(STATUS_PROBE_MAX_AGE);
    if (!probe) probe = co_await run_blocking([&] { return updates::probe_install(*daemon->update); });
    StatusView view = status_view(*daemon, *probe);
    co_return Response::json(json::to_json_compact(view));
  });
}

void add_shutdown_route(Router& router, std::shared_ptr<daemon::Daemon> daemon) {
  router.post("/v1/shutdown", [daemon](Request&) -> boost::asio::awaitable<Response> {
    // No co_await in the statements that build these objects: g++ 12
    // destroys non-trivial temporaries of such a statement twice.
    // From the reply on, changes are refused: the daemon ends in a moment.
    daemon->stopping = true;
    auto shut_down = [daemon]() -> boost::asio::awaitable<void> {
      co_await sleep_for(SHUTDOWN_DELAY);
      daemon->shutdown.notify_waiters();
    };
    daemon->tasks.spawn(std::move(shut_down));
    co_return Response::json(R"({"ok":true})");
  });
}

}  // namespace tervik::control
