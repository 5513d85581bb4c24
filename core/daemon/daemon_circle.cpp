#include "core/daemon/daemon_circle.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/net/node.hpp"
#include "core/net/protocol.hpp"
#include "core/util/error.hpp"
#include "core/util/log.hpp"
#include "core/util/timeout.hpp"

using tervik::net::RequestRenameSelf;

namespace tervik::daemon {

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::daemon";

// The rename_self request to the controller; an error reply is its failure.
boost::asio::awaitable<void> send_rename_self(const std::shared_ptr<net::PeerNode>& node, const MachineId& controller,
                                              const std::string& name) {
  net::Request rename{RequestRenameSelf{name}};
  co_await node->peer_request(controller, rename);
}

}  // namespace

std::optional<circle::CircleLog> load_stored_circle(const std::filesystem::path& data_dir) {
  auto log = circle::load_circle_file(data_dir / circle::CIRCLE_FILE);
  if (log) with_context("stored circle log is invalid", [&] { (void)circle::validate_circle_log(log->entries); });
  return log;
}

std::optional<circle::CircleLog> circle_log_copy(const Daemon& daemon) {
  std::shared_lock lock(daemon.circle_mutex);
  return daemon.circle_log;
}

void save_circle(const Daemon& daemon) {
  const std::filesystem::path path = daemon.data_dir / circle::CIRCLE_FILE;
  std::shared_lock lock(daemon.circle_mutex);
  if (!daemon.circle_log) {
    circle::remove_circle_file(path);
    return;
  }
  circle::write_circle_file(path, *daemon.circle_log);
}

void rename_member(Daemon& daemon, std::string_view machine, const std::string& name) {
  circle::check_machine_name(name);
  MachineId id = resolve_machine(daemon, machine);
  {
    std::unique_lock lock(daemon.circle_mutex);
    if (!daemon.circle_log) fail("no circle");
    circle::CircleState state = circle::validate_circle_log(daemon.circle_log->entries);
    if (MachineId(daemon.machine_key.public_key()) != state.controller) {
      fail("only the circle controller can change membership");
    }
    circle::check_member_name_free(state, id, name);
    circle::append_circle_op(*daemon.circle_log, daemon.machine_key, circle::RenameMember{id, name});
  }
  save_circle(daemon);
}

LocalPeerInfo local_peer_info(const Daemon& daemon) {
  // The address first: it may throw, and g++ 12 would destroy the name
  // already built twice if it did inside the braced record.
  EndpointAddr addr = daemon.node->addr();
  return LocalPeerInfo{config_snapshot(daemon).machine_name, daemon.machine_key.clone(), std::move(addr)};
}

void circle_created_event() { log_info(LOG_TARGET, "created a new circle with this machine as controller"); }

void set_pending_rename(Daemon& daemon, std::optional<std::string> name) {
  std::lock_guard lock(daemon.pending_rename_mutex);
  daemon.pending_rename = std::move(name);
  daemon.pending_rename_logged.clear();
}

std::optional<std::string> pending_rename(Daemon& daemon) {
  std::lock_guard lock(daemon.pending_rename_mutex);
  return daemon.pending_rename;
}

boost::asio::awaitable<std::optional<std::string>> rename_through_controller(std::shared_ptr<Daemon> d,
                                                                             MachineId controller, std::string name) {
  std::optional<std::string> failure;
  try {
    auto op = send_rename_self(d->node, controller, name);
    if (!co_await with_timeout(op, RENAME_REPLY_LIMIT)) {
      failure = fmt::format("{} did not answer within {} s", machine_display_name(*d, controller),
                            RENAME_REPLY_LIMIT.count());
    }
  } catch (...) {
    failure = current_error().text();
  }
  {
    std::lock_guard lock(d->pending_rename_mutex);
    if (!failure) {
      // Accepted: nothing waits any more, unless a newer name came meanwhile.
      if (d->pending_rename == name) {
        d->pending_rename.reset();
        d->pending_rename_logged.clear();
      }
    } else if (d->pending_rename == name && d->pending_rename_logged != *failure) {
      d->pending_rename_logged = *failure;
      log_warn(LOG_TARGET, "could not ask the controller to rename this machine: {}", *failure);
    }
  }
  co_return failure;
}

boost::asio::awaitable<void> retry_pending_rename(std::shared_ptr<Daemon> d, MachineId peer) {
  std::optional<std::string> name = pending_rename(*d);
  if (!name) co_return;
  auto circle = circle_snapshot(*d);
  if (!circle || circle->controller != peer || circle->controller == d->id()) co_return;
  auto current = circle->members.find(d->id());
  if (current != circle->members.end() && current->second == *name) {
    set_pending_rename(*d, std::nullopt);  // the controller took it already
    co_return;
  }
  (void)co_await rename_through_controller(d, peer, *name);
}

}  // namespace tervik::daemon
