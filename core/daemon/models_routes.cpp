// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/models_routes.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/control/json_body.hpp"
#include "core/models/servers.hpp"
#include "core/util/slug.hpp"

namespace tervik::daemon {

namespace asio = boost::asio;

namespace {

class DaemonConnector final : public models::BackendConnector {
 public:
  explicit DaemonConnector(std::weak_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}

  std::string local_slug() const override {
    auto d = daemon_.lock();
    return d ? slug(config_snapshot(*d).machine_name) : slug("");
  }

  asio::awaitable<std::vector<Backend>> list_backends() override {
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

  asio::awaitable<models::ByteStreamPtr> connect_backend(const Backend& backend) override {
    if (const auto* local = std::get_if<BackendLocal>(&backend)) co_return co_await models::connect_local(local->port);
    const auto& remote = std::get<BackendRemote>(backend);
    throw Error(fmt::format("no tunnel to '{}' on {}: this build does not reach other machines yet", remote.service,
                            remote.machine_slug));
  }

 private:
  std::weak_ptr<Daemon> daemon_;
};

}  // namespace

asio::awaitable<std::vector<DetectedServer>> discover_model_servers(const Daemon& daemon) {
  auto known = models::known_model_servers(config_snapshot(daemon).model_servers);
  std::vector<DetectedServer> servers = co_await models::probe_model_servers(known);
  std::vector<ServiceInfo> services = daemon.services->list();
  for (DetectedServer& server : servers) {
    for (const ServiceInfo& s : services) {
      if (s.name == server.id) {
        server.shared = s.port == server.port;
        break;
      }
    }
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

asio::awaitable<ModelsView> models_view(const Daemon& daemon) {
  std::uint16_t port = config_snapshot(daemon).models_port;
  ModelsView view;
  if (auto state = daemon.gateway.get()) view.models = co_await models::gather_model_routes(*state);
  if (port != 0) view.gateway_url = fmt::format("http://127.0.0.1:{}/v1", port);
  view.servers = co_await discover_model_servers(daemon);
  co_return view;
}

void add_models_routes(control::Router& router, std::shared_ptr<Daemon> daemon) {
  router.get("/v1/models", [daemon](control::Request&) -> asio::awaitable<control::Response> {
    ModelsView view = co_await models_view(*daemon);
    co_return control::Response::json(json::to_json_compact(view));
  });
}

}  // namespace tervik::daemon
