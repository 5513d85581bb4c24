#include "core/daemon/daemon_gates.hpp"

#include "core/util/log.hpp"

using tervik::config::Config;

namespace tervik::daemon {
namespace {

std::optional<MachineId> controller_of(const Daemon& daemon) {
  auto circle = circle_snapshot(daemon);
  if (!circle) return std::nullopt;
  return circle->controller;
}

}  // namespace

GateSettings gate_settings(const Config& config) {
  return GateSettings{config.machine_name, config.agents_enabled, config.allow_remote_agents, config.remote_approvers};
}

void ensure_accepts_remote_agents(const Daemon& daemon) {
  ensure_accepts_remote_agents(gate_settings(config_snapshot(daemon)));
}

bool accepts_approvals_from(const Daemon& daemon, const MachineId& peer) {
  auto controller = controller_of(daemon);
  return accepts_approvals_from(gate_settings(config_snapshot(daemon)), controller, peer);
}

void approve_from_peer(const Daemon& daemon, const MachineId& peer, std::string_view path,
                       const ApproveWorkshopFile& approve) {
  GateSettings settings = gate_settings(config_snapshot(daemon));
  auto controller = controller_of(daemon);
  std::string name = machine_display_name(daemon, peer);
  approve_from_peer(settings, controller, peer, name, path, approve,
                    [](const std::string& line) { log_info("tervik_core::daemon", "{}", line); });
}

void warn_unmatchable_approvers(const Daemon& daemon) {
  Config config = config_snapshot(daemon);
  MachineCandidate self{daemon.id().to_hex(), config.machine_name};
  std::vector<MachineCandidate> members;
  if (auto circle = circle_snapshot(daemon)) {
    for (const auto& [id, name] : circle->members) members.push_back({id.to_hex(), name});
  }
  for (const auto& line : unmatchable_approver_warnings(config.remote_approvers, self, members)) {
    log_warn("tervik_core::daemon", "{}", line);
  }
}

std::vector<std::string> resolve_remote_approvers(const Daemon& daemon, std::span<const std::string> entries) {
  MachineCandidate self{daemon.id().to_hex(), config_snapshot(daemon).machine_name};
  std::vector<MachineCandidate> members;
  if (auto circle = circle_snapshot(daemon)) {
    for (const auto& [id, name] : circle->members) members.push_back({id.to_hex(), name});
  }
  return resolve_remote_approvers(entries, self, members);
}

}  // namespace tervik::daemon
