// Models in the daemon: this machine's model servers, the gateway's view of
// the daemon, and the models routes of the control API.
//
//     GET    /v1/models                 -> ModelsView
//     POST   /v1/models/share           ShareModelRequest -> ServiceInfo
//     DELETE /v1/models/share/{server}  -> {"removed": bool}
//
// A model server is shared with the circle as a service of this machine
// named like the server's id, with the protocol "openai"; the other members
// then see it in this machine's status and reach it through their own
// gateway. The run loop makes the gateway's state with
// `make_gateway_state` and stores it in the daemon's gateway slot, where
// GET /v1/models finds the routes.
//
//     auto state = make_gateway_state(daemon);
//     daemon->gateway.set(state);
//     std::vector<DetectedServer> here = co_await discover_model_servers(*daemon);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/control/server.hpp"
#include "core/daemon/daemon.hpp"
#include "core/models/gateway.hpp"
#include "core/models/views.hpp"
#include "core/services/records.hpp"
#include "core/util/json_record.hpp"

namespace tervik::daemon {

// The body of POST /v1/models/share.
struct ShareModelRequest {
  std::string server;              // the id of a running model server
  std::vector<std::string> allow;  // who may use it; empty: the whole circle

  friend bool operator==(const ShareModelRequest&, const ShareModelRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(ShareModelRequest, (), (server, allow))
TERVIK_JSON_DEFAULTS(ShareModelRequest, allow)

// The protocol of a shared model server's service.
inline constexpr const char* OPENAI_PROTOCOL = "openai";

// This machine's running model servers (the built-in ones, then
// `model_servers`), each `shared` when a service of its id on its port is
// registered. Never fails.
boost::asio::awaitable<std::vector<models::DetectedServer>> discover_model_servers(const Daemon& daemon);

// The remote backends: every "openai" service in the last status of each
// online circle member, in machine-id order.
std::vector<models::Backend> remote_model_backends(const Daemon& daemon);

// The gateway's connector over the daemon (it holds the daemon weakly).
std::shared_ptr<models::BackendConnector> daemon_backend_connector(const std::shared_ptr<Daemon>& daemon);

// A fresh gateway state over the daemon.
std::shared_ptr<models::ModelGatewayState> make_gateway_state(const std::shared_ptr<Daemon>& daemon);

// The reply of GET /v1/models.
boost::asio::awaitable<models::ModelsView> models_view(const Daemon& daemon);

// "{name} ({n} models)": how a shared or proposed model server is described.
std::string model_server_description(const models::DetectedServer& server);

// The service a running model server would be shared as, for the service
// candidates: named and provided by its id, protocol "openai", the whole circle.
services::ServiceInfo model_candidate(const models::DetectedServer& server);

// Registers the running model server `request.server` (the first detected
// with exactly that id) as a service of its id and port with the protocol
// "openai"; the registry's failures pass through. Fails with "model server
// '{}' is not running on this machine".
boost::asio::awaitable<services::ServiceInfo> share_model_server(const std::shared_ptr<Daemon>& daemon,
                                                                 const ShareModelRequest& request);

void add_models_routes(control::Router& router, std::shared_ptr<Daemon> daemon);

}  // namespace tervik::daemon
