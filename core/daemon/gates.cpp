#include "core/daemon/gates.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "core/util/text.hpp"

using tervik::net::ResponseError;

using tervik::services::ServiceInfo;
using tervik::services::VisibilityMachines;

namespace tervik::daemon {

void ensure_accepts_remote_agents(const GateSettings& settings) {
  if (!settings.agents_enabled) fail("{} does not run agent sessions", settings.machine_name);
  if (!settings.allow_remote_agents) {
    fail("{} does not accept agent sessions from other machines (enable it in Tervik settings)", settings.machine_name);
  }
}

bool approver_entry_matches(std::string_view entry, const MachineId& peer) {
  std::string_view e = trim_whitespace(entry);
  if (e.size() != MachineId::HEX_LENGTH) return false;
  std::string id = peer.to_hex();
  return std::equal(e.begin(), e.end(), id.begin(), [](char a, char b) {
    if (a >= 'A' && a <= 'F') a = static_cast<char>(a - 'A' + 'a');
    return a == b;
  });
}

bool accepts_approvals_from(const GateSettings& settings, const std::optional<MachineId>& controller,
                            const MachineId& peer) {
  if (controller && *controller == peer) return true;
  return std::any_of(settings.remote_approvers.begin(), settings.remote_approvers.end(),
                     [&](const std::string& e) { return approver_entry_matches(e, peer); });
}

void approve_from_peer(const GateSettings& settings, const std::optional<MachineId>& controller, const MachineId& peer,
                       std::string_view peer_display_name, std::string_view path, const ApproveWorkshopFile& approve,
                       const GateLog& log) {
  if (!accepts_approvals_from(settings, controller, peer)) {
    fail("{} does not accept workshop approvals from {}", settings.machine_name, peer_display_name);
  }
  approve(path);
  if (log) log(fmt::format("workshop: {} approved remotely by {}", path, peer_display_name));
}

std::optional<ServiceInfo> service_visible_to(std::optional<ServiceInfo> service, const MachineId& caller) {
  if (!service) return std::nullopt;
  if (const auto* m = std::get_if<VisibilityMachines>(&service->visibility)) {
    if (std::find(m->ids.begin(), m->ids.end(), caller) == m->ids.end()) return std::nullopt;
  }
  return service;
}

SocketAddr local_service_address(const std::function<ServiceInfo()>& lookup,
                                 const std::function<SocketAddr(const ServiceInfo&)>& service_local_addr) {
  ServiceInfo service = lookup();
  return service_local_addr(service);
}

void gated_input(const std::optional<Error>& gate, std::string_view id, std::string_view data,
                 const WriteSessionInput& write_session_input) {
  if (gate) gate->raise();
  write_session_input(id, data);
}

net::Response error_response(const Error& failure) { return ResponseError{failure.message()}; }

net::Response error_response_text(std::string text) { return ResponseError{std::move(text)}; }

net::Response not_controller_response() { return ResponseError{NOT_CONTROLLER}; }

std::vector<std::string> resolve_remote_approvers(std::span<const std::string> entries, const MachineCandidate& self,
                                                  std::span<const MachineCandidate> members) {
  std::vector<std::string> ids;
  with_context("remote_approvers", [&] {
    for (const std::string& entry : entries) {
      // An empty reference would mean this machine; a blank entry names nobody.
      if (trim_whitespace(entry).empty()) continue;
      ids.push_back(resolve_machine(entry, self, members));
    }
  });
  return ids;
}

std::vector<std::string> unmatchable_approver_warnings(std::span<const std::string> entries,
                                                       const MachineCandidate& self,
                                                       std::span<const MachineCandidate> members) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    std::string_view e = trim_whitespace(entry);
    if (e.empty()) continue;
    bool full_id = e.size() == MachineId::HEX_LENGTH &&
                   std::all_of(e.begin(), e.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (full_id) continue;
    std::string line = fmt::format(
        "remote_approvers: \"{}\" is not a machine id, so it never matches (approvals are granted by machine id)",
        entry);
    try {
      std::string id = resolve_machine(e, self, members);
      line += fmt::format("; it names {}: write that id instead", id);
    } catch (const Error&) {
      line += "; it names no machine of the circle";
    }
    line += ", or set the list with `tervik config set remote-approvers`, which stores the machines' ids";
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace tervik::daemon
