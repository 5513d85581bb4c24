// GET /v1/doctor: the diagnostics of doctor.hpp run against the live daemon.
//
//     add_doctor_route(router, daemon);
//     DoctorReport r = doctor_report(daemon);   // blocking: on a thread of its own
//
// The probes come from the daemon's parts: the peer node's address, the
// verified circle and each member's view, the workshop, the
// adapter probe of the session manager, the update record. Parts that offer
// no probe yet are left out and show what run_doctor shows for nothing found
// (the endpoint's online wait, model discovery: none running, Screen Sharing:
// off), or, for the update check, the check's failure with the feed's address.
#pragma once

#include <memory>

#include "core/control/server.hpp"
#include "core/daemon/daemon.hpp"
#include "core/daemon/doctor.hpp"

namespace tervik::daemon {

// The settings the checks read.
DoctorSettings doctor_settings(const config::Config& config);

// The probes of `daemon`; each holds its own reference to it.
DoctorProbes doctor_probes(std::shared_ptr<Daemon> daemon);

// Runs every check against `daemon`. Blocking.
DoctorReport doctor_report(std::shared_ptr<Daemon> daemon);

// GET /v1/doctor: always 200 with the report as compact JSON.
void add_doctor_route(control::Router& router, std::shared_ptr<Daemon> daemon);

}  // namespace tervik::daemon
