// The peer request gates and the approvers' resolution, applied to the
// running daemon: each call takes fresh snapshots of the settings and the
// circle and hands them to the plain gates of gates.hpp.
//
//     ensure_accepts_remote_agents(*daemon);                 // or throws
//     bool ok = accepts_approvals_from(*daemon, caller);     // the status reply's field
//     patch.remote_approvers = resolve_remote_approvers(*daemon, *patch.remote_approvers);
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/daemon/daemon.hpp"
#include "core/daemon/gates.hpp"

namespace tervik::daemon {

// The gates' view of a settings copy.
GateSettings gate_settings(const config::Config& config);

// ensure_accepts_remote_agents with the live settings.
void ensure_accepts_remote_agents(const Daemon& daemon);

// accepts_approvals_from with the live settings and the verified circle.
bool accepts_approvals_from(const Daemon& daemon, const MachineId& peer);

// approve_from_peer with the live settings, the verified circle and the
// peer's display name; `approve` approves the file in the workshop.
void approve_from_peer(const Daemon& daemon, const MachineId& peer, std::string_view path,
                       const ApproveWorkshopFile& approve);

// The machine ids that `entries` name, resolved against this machine and the
// circle's members, for storing remote_approvers (see gates.hpp).
std::vector<std::string> resolve_remote_approvers(const Daemon& daemon, std::span<const std::string> entries);

// Logs at warn each remote_approvers entry of the live settings that can
// never match (see unmatchable_approver_warnings); the daemon calls it once
// at start.
void warn_unmatchable_approvers(const Daemon& daemon);

}  // namespace tervik::daemon
