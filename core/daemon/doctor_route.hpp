// GET /v1/doctor: the diagnostics of doctor.hpp run against the live daemon.
//
//     add_doctor_route(router, daemon);
//     DoctorReport r = doctor_report(daemon);   // blocking: on the blocking pool
//
// The probes come from the daemon's parts: the peer node's address, the
// verified circle and each member's view, the workshop, the update record.
// Parts that offer no probe yet (the endpoint's online wait, the agent
// adapters, model discovery, Screen Sharing, the update check) are left out of the probes and show as run_doctor treats a failing
// probe.
#pragma once

#include <memory>

#include "core/control/server.hpp"
#include "core/daemon/daemon.hpp"
#include "core/daemon/doctor.hpp"

namespace tervik::daemon {

// The settings the checks read.
DoctorSettings doctor_settings(const Config& config);

// The probes of `daemon`; each holds its own reference to it.
DoctorProbes doctor_probes(std::shared_ptr<Daemon> daemon);

// Runs every check against `daemon`. Blocking.
DoctorReport doctor_report(std::shared_ptr<Daemon> daemon);

// GET /v1/doctor: always 200 with the report as compact JSON.
void add_doctor_route(control::Router& router, std::shared_ptr<Daemon> daemon);

}  // namespace tervik::daemon
