// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/models_routes.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/control/json_body.hpp"
#include "core/models/servers.hpp"
#include "core/tunnels/tunnel.hpp"
#include "core/util/runtime.hpp"
#include "core/util/slug.hpp"

using tervik::net::PeerStatus;

using tervik::models::Backend;
using tervik::models::BackendLocal;
using tervik::models::BackendRemote;
using tervik::models::DetectedServer;
using tervik::models::ModelsView;

using tervik::services::ExposeRequest;
using tervik::services::ServiceInfo;
using tervik::services::VisibilityCircle;

namespace tervik::daemon {

namespace asio = boost::asio;

namespace {

// A tunnel to another machine's service as the gateway's byte stream.
class TunnelByteStream final : public models::ByteStream {
 public:
  explicit TunnelByteStream(tunnels::TunnelPtr tunnel) : tunnel_(std::move(tunnel)) {}
  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buffer) override { return tunnel_->read(buffer); }
  boost::asio::awaitable<std::size_t> write(std::span<const std::uint8_t> data) override {
    return tunnel_->write(data);
  }

 private:
  tunnels::TunnelPtr tunnel_;
};

class DaemonConnector final : public models::BackendConnector {
 public:
  explicit DaemonConnector(std::weak_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}

  std::string local_slug() const override {
    auto d = daemon_.lock();
    return d ? slug(config_snapshot(*d).machine_name) : slug("");
  }

  boost::asio::awaitable<std::vector<Backend>> list_backends() override {
    std::vector<Backend> backends;
    auto d = daemon_.lock();
    if (!d) co_return backends;
    std::vector<DetectedServer> servers = co_await discover_model_servers(*d);
    for (DetectedServer& server : servers) {
      backends.push_back(BackendLocal{server.port, std::move(server.name)});
    }
    for (Backend& remote : remote_model_backends(*d)) backends.push_back(std::move(remote));
    co_return backends;
  }

  boost::asio::awaitable<models::ByteStreamPtr> connect_backend(const Backend& backend) override {
    if (const auto* local = std::get_if<BackendLocal>(&backend)) co_return co_await models::connect_local(local->port);
    const auto& remote = std::get<BackendRemote>(backend);
    auto d = daemon_.lock();
    if (!d) throw Error("the daemon is stopping");
    tunnels::TunnelPtr tunnel = co_await tunnels::open_tunnel(*d->services, remote.machine, remote.service);
    co_return std::make_unique<TunnelByteStream>(std::move(tunnel));
  }

 private:
  std::weak_ptr<Daemon> daemon_;
};

}  // namespace

boost::asio::awaitable<std::vector<DetectedServer>> discover_model_servers(const Daemon& daemon) {
  auto known = models::known_model_servers(config_snapshot(daemon).model_servers);
  std::vector<DetectedServer> servers = co_await models::probe_model_servers(known);
  for (DetectedServer& server : servers) {
    auto service = daemon.services->find_local_service(server.id);
    server.shared = service && service->port == server.port;
  }
  co_return servers;
}

std::vector<Backend> remote_model_backends(const Daemon& daemon) {
  // Copied under the table's lock; the circle is asked after it is released.
  auto online = daemon.peers.read([](const std::map<MachineId, PeerRecord>& records) {
    std::vector<std::pair<MachineId, PeerStatus>> statuses;
    for (const auto& [id, record] : records) {
      if (record.online && record.status) statuses.emplace_back(id, *record.status);
    }
    return statuses;
  });
  std::vector<Backend> backends;
  for (const auto& [id, status] : online) {
    if (!is_circle_member(daemon, id)) continue;
    for (const ServiceInfo& service : status.services) {
      if (service.protocol == OPENAI_PROTOCOL) backends.push_back(BackendRemote{id, slug(status.name), service.name});
    }
  }
  return backends;
}

std::shared_ptr<models::BackendConnector> daemon_backend_connector(const std::shared_ptr<Daemon>& daemon) {
  return std::make_shared<DaemonConnector>(daemon);
}

std::shared_ptr<models::ModelGatewayState> make_gateway_state(const std::shared_ptr<Daemon>& daemon) {
  return std::make_shared<models::ModelGatewayState>(daemon_backend_connector(daemon));
}

boost::asio::awaitable<ModelsView> models_view(const Daemon& daemon) {
  std::uint16_t port = config_snapshot(daemon).models_port;
  ModelsView view;
  if (auto state = daemon.gateway.get()) view.models = co_await models::gather_model_routes(*state);
  if (port != 0) view.gateway_url = fmt::format("http://127.0.0.1:{}/v1", port);
  view.servers = co_await discover_model_servers(daemon);
  co_return view;
}

std::string model_server_description(const DetectedServer& server) {
  return fmt::format("{} ({} models)", server.name, server.models.size());
}

ServiceInfo model_candidate(const DetectedServer& server) {
  return ServiceInfo{server.id,       services::DEFAULT_SERVICE_HOST,  server.port, VisibilityCircle{}, server.id,
                     OPENAI_PROTOCOL, model_server_description(server)};
}

boost::asio::awaitable<ServiceInfo> share_model_server(const std::shared_ptr<Daemon>& daemon,
                                                       const ShareModelRequest& request) {
  std::vector<DetectedServer> servers = co_await discover_model_servers(*daemon);
  auto server = std::find_if(servers.begin(), servers.end(), [&](const auto& s) { return s.id == request.server; });
  if (server == servers.end()) fail("model server '{}' is not running on this machine", request.server);
  ExposeRequest expose{
      server->id,   server->port, std::nullopt, std::string(OPENAI_PROTOCOL), model_server_description(*server),
      request.allow};
  services::MachineResolver resolve = [&daemon](std::string_view reference) {
    return resolve_machine(*daemon, reference);
  };
  co_return co_await run_blocking([&] { return daemon->services->register_service(expose, resolve); });
}

void add_models_routes(control::Router& router, std::shared_ptr<Daemon> daemon) {
  router.get("/v1/models", [daemon](control::Request&) -> boost::asio::awaitable<control::Response> {
    ModelsView view = co_await models_view(*daemon);
    co_return control::Response::json(json::to_json_compact(view));
  });
  router.post("/v1/models/share", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    auto request = control::read_json_body<ShareModelRequest>(req);
    ServiceInfo service = co_await share_model_server(daemon, request);
    co_return control::Response::json(json::to_json_compact(service));
  });
  router.del("/v1/models/share/{server}", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    std::string server = req.param("server");
    auto registry = daemon->services;
    bool removed = co_await run_blocking([&] { return registry->unexpose_service(server); });
    co_return control::Response::json(removed ? R"({"removed":true})" : R"({"removed":false})");
  });
}

}  // namespace tervik::daemon
