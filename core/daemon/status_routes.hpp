// The control API's own routes: GET /v1/status, one snapshot of this daemon,
// and POST /v1/shutdown, which stops it in order.
//
//     StatusView v = status_view(*daemon);
//     add_status_route(router, daemon);
//     add_shutdown_route(router, daemon);
//
// A shutdown request is answered {"ok":true} at once; 100 ms later the
// daemon's shutdown notification wakes the run loop. From the reply on the
// daemon counts as stopping and refuses changes (STOPPING_REFUSAL).
#pragma once

#include <chrono>
#include <memory>

#include "core/control/server.hpp"
#include "core/control/status_view.hpp"
#include "core/daemon/daemon.hpp"
#include "core/updates/update_record.hpp"

namespace tervik::control {

// The pause between the shutdown reply and the notification.
inline constexpr std::chrono::milliseconds SHUTDOWN_DELAY{100};
// The status shows the install probes (a probe file, a look at the
// executable) as found at most this long ago; they are run again, off the
// async threads, when older.
inline constexpr std::chrono::milliseconds STATUS_PROBE_MAX_AGE{5000};

// The status of `daemon`: version, this machine, its address, the circle,
// the settings that clients need, the relay in use and the update state
// (with the install probed now: blocking).
StatusView status_view(const daemon::Daemon& daemon);
// The same with the install as `probe` found it; touches no file.
StatusView status_view(const daemon::Daemon& daemon, const updates::InstallProbe& probe);

// The relay URL of `addr` as the status shows it: the first relay address,
// without trailing "/" and then without trailing "."; nothing without one.
std::optional<std::string> status_relay_url(const EndpointAddr& addr);

// GET /v1/status.
void add_status_route(Router& router, std::shared_ptr<daemon::Daemon> daemon);
// POST /v1/shutdown.
void add_shutdown_route(Router& router, std::shared_ptr<daemon::Daemon> daemon);

}  // namespace tervik::control
