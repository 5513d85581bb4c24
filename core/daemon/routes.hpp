// The control API's route table: every route of every subsystem, in one
// order, each handler holding its own reference to the Daemon.
//
//     Router router = build_control_router(daemon);
//     ControlServer server(executor, std::move(router), daemon->control_token);
//
// The token check stands in front of all of them (ControlServer).
#pragma once

#include <memory>

#include "core/control/server.hpp"
#include "core/daemon/daemon.hpp"

namespace tervik::control {

// The router with the routes of the subsystems that exist, in table order.
Router build_control_router(std::shared_ptr<daemon::Daemon> daemon);

}  // namespace tervik::control
