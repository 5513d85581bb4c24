// The daemon's stored circle log: loading it at start-up, saving it after a
// change, renaming members, and this machine's identity for pairing.
//
// The log lives in `Daemon::circle_log` behind `circle_mutex`. A change takes
// the exclusive side only around the change, releases it, then saves:
//
//     {
//       std::unique_lock lock(daemon.circle_mutex);
//       if (!daemon.circle_log) fail("no circle");
//       circle::append_circle_op(*daemon.circle_log, daemon.machine_key, op);
//     }
//     save_circle(daemon);   // circle.json now matches the log in memory
//
// `save_circle` holds the shared side while it writes, so every save writes
// the log as it stands at that moment and no change lands between its read
// and its write: of two saves racing, neither can leave an older log on disk.
// Everything here blocks (files, locks); call it through run_blocking.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/circle/circle_log.hpp"
#include "core/circle/circle_state.hpp"
#include "core/daemon/daemon.hpp"
#include "core/util/endpoint_addr.hpp"

namespace tervik::daemon {

// Reads circle.json of `data_dir` for the start: nothing when it does not
// exist; fails with "reading {}", "parsing {}" or "stored circle log is
// invalid" (caused by the validation's failure). The log is kept as read.
std::optional<circle::CircleLog> load_stored_circle(const std::filesystem::path& data_dir);

// A copy of the stored log, validated or not; nothing outside a circle.
std::optional<circle::CircleLog> circle_log_copy(const Daemon& daemon);

// Writes the stored log to circle.json, or removes the file when there is no
// log (a failing removal is ignored). Fails with the write's failure
// ("writing {}", "renaming into {}"); the log in memory stays as it is. The
// caller must not hold circle_mutex.
void save_circle(const Daemon& daemon);

// Renames the machine `machine` refers to (resolve_machine) to `name`, byte
// for byte, as the controller, and saves circle.json. Fails with the
// name's refusal (check_machine_name), the resolution's failure, "no circle", "only the circle controller can change
// membership", or "another machine in the circle is already called '{}'"
// when another member already answers to the name or its slug; nothing
// changes then.
void rename_member(Daemon& daemon, std::string_view machine, const std::string& name);

// What pairing tells the other side about this machine.
struct LocalPeerInfo {
  std::string machine_name;  // the configured name
  SecretKey machine_key;     // a copy of the machine key
  EndpointAddr addr;         // the peer endpoint's current address
};
LocalPeerInfo local_peer_info(const Daemon& daemon);

// Logs "created a new circle with this machine as controller" (info).
void circle_created_event();

// What a rename through the controller waits for its answer.
inline constexpr std::chrono::seconds RENAME_REPLY_LIMIT{5};

// This machine's new name while the controller has not accepted it (see
// Daemon::pending_rename); setting it, or clearing it with nothing.
void set_pending_rename(Daemon& daemon, std::optional<std::string> name);
std::optional<std::string> pending_rename(Daemon& daemon);

// Asks the controller `controller` to rename this machine to `name` and
// waits at most RENAME_REPLY_LIMIT for the answer. Nothing when it accepted
// (the pending rename of that name is then done); else the failure as the
// user should read it: the controller's refusal, the request's failure or
// "{controller} did not answer within 5 s". A failure is also logged as a
// warning, each text once while the same rename waits. Never throws.
boost::asio::awaitable<std::optional<std::string>> rename_through_controller(std::shared_ptr<Daemon> d,
                                                                             MachineId controller, std::string name);

// After a successful poll of `peer`: when a rename of this machine waits and
// `peer` is the circle's controller, asks it again; a name that the circle
// already shows ends the wait.
boost::asio::awaitable<void> retry_pending_rename(std::shared_ptr<Daemon> d, MachineId peer);

}  // namespace tervik::daemon
