#include "core/daemon/daemon_peers.hpp"

#include <utility>

#include "build_config.hpp"
#include "core/net/node.hpp"

using tervik::net::PeerStatus;

using tervik::config::MachineView;

namespace tervik::daemon {

ViewContext view_context(const Daemon& daemon) {
  ViewContext c{daemon.id(), config_snapshot(daemon).machine_name, build::VERSION, PLATFORM_NAME, std::nullopt};
  if (auto circle = circle_snapshot(daemon)) {
    CircleNames names{circle->controller, {}};
    names.members = circle->members;
    c.circle = std::move(names);
  }
  return c;
}

void record_poll_success(const Daemon& daemon, PeerTable& peers, const MachineId& id, PeerStatus status,
                         std::chrono::steady_clock::time_point started) {
  record_poll_success(peers, id, machine_display_name(daemon, id), std::move(status), started);
}

void record_poll_failure(const Daemon& daemon, PeerTable& peers, const MachineId& id, std::string_view error) {
  record_poll_failure(peers, id, machine_display_name(daemon, id), error);
}

std::optional<std::string> offline_refusal(const Daemon& daemon, const MachineId& id) {
  auto record = daemon.peers.find(id);
  if (!record || record->online) return std::nullopt;
  return offline_refusal(*record, machine_display_name(daemon, id), daemon.peers.clock().unix_now());
}

void watch_offline_peers(const std::shared_ptr<Daemon>& daemon) {
  std::weak_ptr<Daemon> weak = daemon;
  daemon->node->set_offline_check([weak](const MachineId& id) -> std::optional<std::string> {
    auto d = weak.lock();
    if (!d) return std::nullopt;
    // Gossip keeps polling the machine; the first poll it answers makes it
    // online again.
    return offline_refusal(*d, id);
  });
}

MachineView machine_view(const Daemon& daemon, const PeerTable& peers, const MachineId& id, const PathLookup& paths) {
  return machine_view(peers, view_context(daemon), id, paths);
}

}  // namespace tervik::daemon
