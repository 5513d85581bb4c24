// The peer table's operations with the daemon's own names and circle: the
// display name and the view context come from fresh snapshots, taken before
// the table's lock.
//
//     record_poll_failure(*daemon, peers, id, "timed out");
//     MachineView v = machine_view(*daemon, peers, id, paths_of);
//
// The table itself is the daemon's; these functions take it as an argument.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/daemon/daemon.hpp"
#include "core/daemon/peers.hpp"

namespace tervik::daemon {

// This machine, its configured name, version and platform word, and the
// verified circle's controller and member names.
ViewContext view_context(const Daemon& daemon);

// record_poll_success with the member's display name.
void record_poll_success(const Daemon& daemon, PeerTable& peers, const MachineId& id, net::PeerStatus status,
                         std::chrono::steady_clock::time_point started);

// record_poll_failure with the member's display name.
void record_poll_failure(const Daemon& daemon, PeerTable& peers, const MachineId& id, std::string_view error);

// Why a request to `id` fails at once: offline_refusal with the member's
// display name, or nothing.
std::optional<std::string> offline_refusal(const Daemon& daemon, const MachineId& id);

// Makes the daemon's node refuse requests to members that gossip shows
// offline (offline_refusal) instead of dialling them; the node keeps only a
// weak reference to the daemon.
void watch_offline_peers(const std::shared_ptr<Daemon>& daemon);

// The MachineView of `id` from the table, the live settings and the circle.
config::MachineView machine_view(const Daemon& daemon, const PeerTable& peers, const MachineId& id,
                                 const PathLookup& paths);

// The MachineView of `id` from the daemon's table and transport paths, with
// `context` taken once for a view that names many machines.
config::MachineView machine_view(const Daemon& daemon, const ViewContext& context, const MachineId& id);

}  // namespace tervik::daemon
