#include "core/daemon/daemon_peers.hpp"

#include <utility>

#include "build_config.hpp"

namespace tervik::daemon {

ViewContext view_context(const Daemon& daemon) {
  ViewContext c{daemon.id(), config_snapshot(daemon).machine_name, build::VERSION, PLATFORM_NAME,
                std::nullopt};
  if (auto circle = circle_snapshot(daemon)) {
    CircleNames names{circle->controller, {}};
    names.members = circle->members;
    c.circle = std::move(names);
  }
  return c;
}

void record_poll_success(const Daemon& daemon, PeerTable& peers, const MachineId& id,
                         PeerStatus status, std::chrono::steady_clock::time_point started) {
  tervik::record_poll_success(peers, id, machine_display_name(daemon, id), std::move(status),
                              started);
}

void record_poll_failure(const Daemon& daemon, PeerTable& peers, const MachineId& id,
                         std::string_view error) {
  tervik::record_poll_failure(peers, id, machine_display_name(daemon, id), error);
}

MachineView machine_view(const Daemon& daemon, const PeerTable& peers, const MachineId& id,
                         const PathLookup& paths) {
  return tervik::machine_view(peers, view_context(daemon), id, paths);
}

}  // namespace tervik::daemon
