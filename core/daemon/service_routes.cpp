// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/service_routes.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/control/json_body.hpp"
#include "core/platform/listening.hpp"
#include "core/platform/tools.hpp"
#include "core/daemon/models_routes.hpp"
#include "core/services/candidates.hpp"
#include "core/tunnels/forward.hpp"
#include "core/services/registry.hpp"
#include "core/updates/update_record.hpp"
#include "core/util/runtime.hpp"

using tervik::models::DetectedServer;

using tervik::services::ExposeRequest;
using tervik::services::ForwardRequest;
using tervik::services::ForwardSpec;
using tervik::services::ForwardView;
using tervik::services::RemoteServices;
using tervik::services::ServiceInfo;
using tervik::services::ServicesView;

namespace tervik::daemon {

namespace {

using control::Request;
using control::Response;

Response removed_reply(bool removed) {
  return Response::json(removed ? R"({"removed":true})" : R"({"removed":false})");
}

}  // namespace

ServicesView services_view(const Daemon& daemon) {
  std::map<MachineId, PeerRecord> peers = daemon.peers.records();
  ServicesView view;
  for (const auto& [id, record] : peers) {
    if (!record.status || !is_circle_member(daemon, id)) continue;
    view.remote.push_back(RemoteServices{machine_view(daemon, id), record.status->services});
  }
  for (const ForwardSpec& f : daemon.forwards->list_forwards()) view.forwards.push_back(forward_view(daemon, f));
  view.local = daemon.services->list_local_services();
  view.proxy_port = config_snapshot(daemon).proxy_port;
  return view;
}

ForwardView forward_view(const Daemon& daemon, const ForwardSpec& forward) {
  // A forward that waits for its port cannot be reached yet: no url.
  std::string url = daemon.forwards->waits_for_port(forward.local_port)
                        ? std::string()
                        : fmt::format("127.0.0.1:{}", forward.local_port);
  return ForwardView{machine_view(daemon, forward.machine), forward.service, forward.local_port, std::move(url)};
}

std::vector<ServiceInfo> service_candidates(const Daemon& daemon, const std::vector<DetectedServer>& model_servers,
                                            bool listening_ports) {
  std::vector<ServiceInfo> containers;
  try {
    containers = services::discover_containers(find_docker_cli(platform::tool_path(platform::Tool::docker).string()));
  } catch (const std::exception&) {
    // No container tool: no container candidates.
  }
  std::vector<ServiceInfo> models;
  for (const DetectedServer& server : model_servers) models.push_back(model_candidate(server));
  std::vector<ServiceInfo> ports;
  if (listening_ports) {
    ports = services::port_candidates(platform::list_listening_sockets(), static_cast<int>(::getpid()),
                                      updates::current_executable());
  }
  return services::combine_candidates(containers, models, ports, daemon.services->list_local_services());
}

void add_service_routes(control::Router& router, std::shared_ptr<Daemon> daemon) {
  router.post("/v1/services", [daemon](Request& req) -> boost::asio::awaitable<Response> {
    auto request = control::read_json_body<ExposeRequest>(req);
    std::shared_ptr<Daemon> d = daemon;
    services::MachineResolver resolve = [&d](std::string_view reference) { return resolve_machine(*d, reference); };
    ServiceInfo service = co_await run_blocking([&] { return d->services->register_service(request, resolve); });
    co_return Response::json(json::to_json_compact(service));
  });

  router.del("/v1/services/{name}", [daemon](Request& req) -> boost::asio::awaitable<Response> {
    std::string name = req.param("name");
    auto registry = daemon->services;
    bool removed = co_await run_blocking([&] { return registry->unexpose_service(name); });
    co_return removed_reply(removed);
  });

  router.get("/v1/services", [daemon](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::json(json::to_json_compact(services_view(*daemon)));
  });

  router.get("/v1/services/candidates", [daemon](Request& req) -> boost::asio::awaitable<Response> {
    std::shared_ptr<Daemon> d = daemon;
    std::optional<std::string> ports_query = req.query_value("ports");
    bool listening_ports = ports_query && (*ports_query == "true" || *ports_query == "1");
    std::vector<ServiceInfo> candidates;
    std::vector<DetectedServer> model_servers = co_await discover_model_servers(*d);
    try {
      candidates = co_await run_blocking([&] { return service_candidates(*d, model_servers, listening_ports); });
    } catch (const std::exception&) {
      // Discovery only ever removes proposals.
    }
    co_return Response::json(json::to_json_compact(candidates));
  });
}

void add_forward_routes(control::Router& router, std::shared_ptr<Daemon> daemon) {
  router.post("/v1/forwards", [daemon](Request& req) -> boost::asio::awaitable<Response> {
    auto request = control::read_json_body<ForwardRequest>(req);
    MachineId machine = resolve_machine(*daemon, request.machine);
    ForwardSpec forward = co_await daemon->forwards->start_forward(machine, request.service, request.local_port);
    co_return Response::json(json::to_json_compact(forward_view(*daemon, forward)));
  });

  router.del("/v1/forwards/{port}", [daemon](Request& req) -> boost::asio::awaitable<Response> {
    std::uint16_t port = req.port_param("port");
    bool removed = co_await daemon->forwards->stop_forward(port);
    co_return removed_reply(removed);
  });
}

}  // namespace tervik::daemon
