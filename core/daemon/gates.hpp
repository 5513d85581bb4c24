// Peer request gates: what this machine lets another member ask of it.
//
// The peer request handler has already checked that the caller is a circle
// member; these functions decide, from the settings as they are at that
// moment, whether the caller may start or drive agent sessions here, approve
// workshop files here and reach a service, and turn a refusal or failure into
// the `Response` error the caller receives. Each is a plain function of its
// inputs; the handler takes fresh snapshots for every request, so a settings
// change takes effect with the next request.
//
//     GateSettings s{cfg.machine_name, cfg.agents_enabled, cfg.allow_remote_agents,
//                    cfg.remote_approvers};
//     auto gate = gate_outcome([&] { ensure_accepts_remote_agents(s); });
//     if (gate) return error_response(*gate);
//
// Workshop approvals from other machines are granted by machine id only: an
// entry of `remote_approvers` names a machine by its full 64-hex id (any
// letter case). Names are no grant, since any member can rename itself;
// names given when the setting is saved are turned into ids there
// (`resolve_remote_approvers`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/protocol.hpp"
#include "core/services/records.hpp"
#include "core/util/endpoint_addr.hpp"
#include "core/util/error.hpp"
#include "core/util/machine_id.hpp"
#include "core/util/slug.hpp"

namespace tervik::daemon {

// The refusal of the tcp request, for a service that does not exist as well
// as for one the caller may not use; the placeholder is the requested name.
inline constexpr const char* NO_SERVICE_AVAILABLE = "no service '{}' available to you";
// The refusal of a rename request on a machine that is not the controller.
inline constexpr const char* NOT_CONTROLLER = "this machine is not the circle's controller";

// The settings the gates read (a copy taken for one request).
struct GateSettings {
  std::string machine_name;
  bool agents_enabled = true;
  bool allow_remote_agents = false;
  std::vector<std::string> remote_approvers;  // machine ids, 64 hex characters
};

// Runs `step` and returns its failure, or none when it succeeds.
template <class F>
std::optional<Error> gate_outcome(F&& step) {
  try {
    std::forward<F>(step)();
    return std::nullopt;
  } catch (...) {
    return current_error();
  }
}

// Succeeds when this machine runs agent sessions for other machines; fails
// with "{} does not run agent sessions" when agents are disabled, else with
// "{} does not accept agent sessions from other machines (enable it in
// Tervik settings)" when remote agents are off ({} the machine name).
void ensure_accepts_remote_agents(const GateSettings& settings);

// Whether the entry of remote_approvers designates `peer`: the entry, trimmed,
// is the peer's full id in either letter case.
bool approver_entry_matches(std::string_view entry, const MachineId& peer);

// Whether this machine accepts workshop approvals from `peer`: the circle's
// controller always, any other machine when remote_approvers lists its id.
bool accepts_approvals_from(const GateSettings& settings, const std::optional<MachineId>& controller,
                            const MachineId& peer);

// Approves a workshop file on this machine.
using ApproveWorkshopFile = std::function<void(std::string_view path)>;
// Receives the info line of a remote approval.
using GateLog = std::function<void(const std::string&)>;

// A workshop_approve request from `peer` for `path`: fails with "{} does not
// accept workshop approvals from {}" (this machine's name, the peer's display
// name) when the peer may not approve, else approves the file (its failure
// passes unchanged) and logs "workshop: {} approved remotely by {}".
void approve_from_peer(const GateSettings& settings, const std::optional<MachineId>& controller, const MachineId& peer,
                       std::string_view peer_display_name, std::string_view path, const ApproveWorkshopFile& approve,
                       const GateLog& log);

// The service when its visibility admits `caller`, else none.
std::optional<services::ServiceInfo> service_visible_to(std::optional<services::ServiceInfo> service,
                                                        const MachineId& caller);

// The local socket address of a service, from the lookup's outcome: the
// lookup's failure unchanged, or what `service_local_addr` gives.
SocketAddr local_service_address(const std::function<services::ServiceInfo()>& lookup,
                                 const std::function<SocketAddr(const services::ServiceInfo&)>& service_local_addr);

// Writes input to a session.
using WriteSessionInput = std::function<void(std::string_view id, std::string_view data)>;

// The gate's failure, or the outcome of writing `data` to session `id`.
void gated_input(const std::optional<Error>& gate, std::string_view id, std::string_view data,
                 const WriteSessionInput& write_session_input);

// The gate's failure, or the outcome of `subscribe_session(id, cols, rows,
// tail)`, whatever that subscription is.
template <class Subscribe>
auto gated_subscribe(const std::optional<Error>& gate, std::string_view id, std::uint16_t cols, std::uint16_t rows,
                     std::optional<std::uint64_t> tail, Subscribe&& subscribe_session) {
  if (gate) gate->raise();
  return std::forward<Subscribe>(subscribe_session)(id, cols, rows, tail);
}

// Response error{message} with the failure's outermost message only.
net::Response error_response(const Error& failure);
// Response error{message} with `text`.
net::Response error_response_text(std::string text);
// Response error{"this machine is not the circle's controller"}.
net::Response not_controller_response();

// The ids that the remote_approvers entries designate, in order, for saving
// the setting. Each entry is resolved with `resolve_machine` against this
// machine and the circle members; blank entries are dropped. An entry that
// matches no machine or several fails with "remote_approvers: " and the
// resolution's message, and nothing is returned.
std::vector<std::string> resolve_remote_approvers(std::span<const std::string> entries, const MachineCandidate& self,
                                                  std::span<const MachineCandidate> members);

// One warning for each remote_approvers entry that can never match: not
// blank and not a full machine id (an entry written by hand as a name).
// When the entry names a machine, the warning gives its id and the command
// that stores it.
std::vector<std::string> unmatchable_approver_warnings(std::span<const std::string> entries,
                                                       const MachineCandidate& self,
                                                       std::span<const MachineCandidate> members);

}  // namespace tervik::daemon
