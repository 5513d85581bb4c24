#include "core/daemon/doctor_route.hpp"

#include <utility>

#include <boost/asio/strand.hpp>

#include "build_config.hpp"
#include "core/agents/session.hpp"
#include "core/daemon/desktop_routes.hpp"
#include "core/control/http_probe.hpp"
#include "core/daemon/models_routes.hpp"
#include "core/daemon/update_routes.hpp"
#include "core/net/node.hpp"
#include "core/updates/check.hpp"
#include "core/util/block_on.hpp"
#include "core/util/json.hpp"
#include "core/util/runtime.hpp"
#include "core/workshop/workshop.hpp"

using tervik::config::Config;

using tervik::agents::AdapterInfo;

using tervik::services::DesktopShareView;

namespace tervik::daemon {

namespace asio = boost::asio;

DoctorSettings doctor_settings(const Config& config) {
  return DoctorSettings{config.rendezvous_url, config.disable_relay,       config.workshop_enabled,
                        config.agents_enabled, config.allow_remote_agents, config.disable_port_mapping};
}

namespace {

// Runs `op` on the runtime and waits for it; for the probes, which run on the
// blocking pool.
template <class T>
T wait_on_runtime(boost::asio::awaitable<T> op) {
  auto strand = asio::make_strand(Runtime::current().executor());
  return block_on(strand, std::move(op));
}

}  // namespace

DoctorProbes doctor_probes(std::shared_ptr<Daemon> daemon) {
  DoctorProbes p;
  p.http_get_succeeds = [](const std::string& url) {
    return control::http_get_succeeds(url, DOCTOR_RENDEZVOUS_TIMEOUT);
  };
  p.wait_until_online = [daemon] {
    // The doctor runs on a thread of its own; the wait runs on the runtime.
    auto node = daemon->node;
    auto wait = [node]() -> boost::asio::awaitable<void> {
      co_await node->wait_online(std::chrono::duration_cast<std::chrono::milliseconds>(DOCTOR_ONLINE_WAIT));
    };
    block_on(Runtime::current().executor(), wait());
  };
  p.endpoint_addr = [daemon] { return daemon->node->addr(); };
  p.port_mapping = [daemon] {
    DoctorPortMapping out;
    auto state = daemon->node->port_mapping();
    if (!state) return out;
    out.gateway = state->gateway;
    switch (state->kind) {
      case net::PortMappingState::Kind::trying:
        out.kind = DoctorPortMapping::Kind::trying;
        break;
      case net::PortMappingState::Kind::mapped:
        out.kind = DoctorPortMapping::Kind::mapped;
        out.protocol = std::string(net::mapping_protocol_name(state->mapping->protocol));
        out.external = state->mapping->external.to_string();
        break;
      case net::PortMappingState::Kind::unavailable:
        out.kind = DoctorPortMapping::Kind::unavailable;
        break;
      case net::PortMappingState::Kind::stopped:
        break;
    }
    return out;
  };
  p.circle = [daemon]() -> std::optional<DoctorCircle> {
    auto circle = circle_snapshot(*daemon);
    if (!circle) return std::nullopt;
    DoctorCircle c{circle->name, {}};
    for (const auto& [id, member] : circle->members) c.members.push_back(id);
    return c;
  };
  p.machine_view = [daemon](const MachineId& id) { return machine_view(*daemon, id); };
  p.model_servers = [daemon] { return wait_on_runtime(discover_model_servers(*daemon)); };
  p.screen_sharing = [daemon] {
    DesktopShareView v = wait_on_runtime(desktop_share_state(*daemon));
    if (!v.screen_sharing_enabled) return ScreenSharing::off;
    return v.shared ? ScreenSharing::on_shared : ScreenSharing::on_not_shared;
  };
  p.workshop = [daemon] {
    WorkshopCounts w;
    w.dir = daemon->workshop->dir().string();
    for (const auto& r : workshop::snapshot_workshop(*daemon->workshop)) {
      ++w.files;
      if (r.needs_approval) ++w.awaiting_approval;
    }
    w.kept_local = workshop::list_blocked_files(*daemon->workshop).size();
    return w;
  };
  p.adapters = [daemon] {
    std::vector<DoctorAdapter> adapters;
    for (const AdapterInfo& a : daemon->sessions->probe_adapters_blocking()) adapters.push_back({a.name, a.runtimes});
    return adapters;
  };
  p.updates_enabled = [daemon] { return daemon->update && daemon->update->enabled(); };
  p.check_for_update = [daemon] {
    // The check is asynchronous (it waits for the updater's install lock);
    // this probe runs on the blocking pool and waits for it there.
    UpdateCheck check;
    Config config = config_snapshot(*daemon);
    try {
      (void)block_on(Runtime::current().executor(), updates::check_for_update(daemon->update, config));
    } catch (...) {
      check.error = current_error();
    }
    check.view = build_update_view(*daemon);
    return check;
  };
  return p;
}

DoctorReport doctor_report(std::shared_ptr<Daemon> daemon) {
  DoctorSettings settings = doctor_settings(config_snapshot(*daemon));
  return run_doctor(settings, daemon->id(), build::VERSION, doctor_probes(daemon));
}

void add_doctor_route(control::Router& router, std::shared_ptr<Daemon> daemon) {
  router.get("/v1/doctor", [daemon](control::Request&) -> boost::asio::awaitable<control::Response> {
    // The probes wait on the network, processes and the disk. Each run has
    // a thread of its own: a run that waits on an unanswering server holds
    // neither the blocking pool nor the other runs.
    DoctorReport report = co_await run_on_own_thread([&] { return doctor_report(daemon); });
    co_return control::Response::json(json::to_json_compact(report));
  });
}

}  // namespace tervik::daemon
