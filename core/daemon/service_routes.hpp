// Service routes: exposing this machine's services, forwarding the circle's
// services to local ports, and what this machine can reach.
//
//     POST   /v1/services              ExposeRequest -> ServiceInfo
//     DELETE /v1/services/{name}       -> {"removed": bool}
//     GET    /v1/services              -> ServicesView
//     GET    /v1/services/candidates   -> [ServiceInfo]: what is worth exposing
//     POST   /v1/forwards              ForwardRequest -> ForwardView
//     DELETE /v1/forwards/{port}       -> {"removed": bool}
//
//     Router router;
//     add_service_routes(router, daemon);
//     add_forward_routes(router, daemon);
//
// Removing what does not exist is no error ({"removed": false}). Saving
// services.json and forwards.json, running the container tool and reading
// the listening sockets happen on the blocking pool.
#pragma once

#include <memory>

#include "core/control/server.hpp"
#include "core/daemon/daemon.hpp"
#include "core/models/views.hpp"
#include "core/services/views.hpp"

namespace tervik::daemon {

// The reply of GET /v1/services: this machine's services, those that every
// other circle member with a known status offers to it, the forwards and
// the proxy port.
services::ServicesView services_view(const Daemon& daemon);

// The ForwardView of a forward; its url is empty while it waits for its port.
services::ForwardView forward_view(const Daemon& daemon, const services::ForwardSpec& forward);

// The service candidates of this machine (containers and the running model
// servers `model_servers`; with `listening_ports` also the ports that other
// programs of this user listen on, tervik's own left out), without those
// already exposed. GET /v1/services/candidates adds the listening ports for
// the query "ports=true" (`tervik discover --ports`). Blocking.
std::vector<services::ServiceInfo> service_candidates(const Daemon& daemon,
                                                      const std::vector<models::DetectedServer>& model_servers,
                                                      bool listening_ports = false);

void add_service_routes(control::Router& router, std::shared_ptr<Daemon> daemon);
void add_forward_routes(control::Router& router, std::shared_ptr<Daemon> daemon);

}  // namespace tervik::daemon
