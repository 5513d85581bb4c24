// Workshop routes and the scan task: the daemon's side of the shared
// workshop folder.
//
//     GET  /v1/workshop                   -> WorkshopView
//     POST /v1/workshop/sync              scan, then pull from every online peer -> WorkshopView
//     POST /v1/workshop/approve           ApproveRequest -> WorkshopView
//     GET  /v1/workshop/history?path=P    -> [HistoryEntry], newest first
//     POST /v1/workshop/restore           WorkshopRestoreRequest -> {"ok":true}
//     POST /v1/workshop/link              WorkshopLinkRequest -> WorkshopLinkResult
//
//     Router router;
//     add_workshop_routes(router, daemon);
//     tasks.spawn([daemon] { return run_workshop_scan(daemon); });
//
// Every file operation runs on the blocking pool. A handler's failure is the
// control API's error reply.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/control/server.hpp"
#include "core/daemon/daemon.hpp"
#include "core/workshop/views.hpp"

namespace tervik::daemon {

// The background scan: ends at once when `workshop_enabled` is false (read
// once, at the start); otherwise scans now and then every
// `workshop_scan_secs` (0 counts as 1), logging failures ("workshop scan:
// {}") and carrying on.
boost::asio::awaitable<void> run_workshop_scan(std::shared_ptr<Daemon> daemon);

// The workshop as GET /v1/workshop shows it: the folder, the digest, the live
// files with their authors' names and the blocked paths. Blocking (it waits
// for a running scan).
workshop::WorkshopView build_workshop_view(const Daemon& daemon);

// The workshop routes above.
void add_workshop_routes(control::Router& router, std::shared_ptr<Daemon> daemon);

}  // namespace tervik::daemon
