// Daemon: the running daemon's whole shared state, and how it comes to be.
//
// `start_daemon` turns a data directory into one reference-counted `Daemon`:
// it creates the directory (0700; an existing one that others may write to
// is restricted, with a warning), takes the data directory's lock (waiting
// briefly for a daemon that is finishing its stop), reads or writes
// config.json, applies the environment overrides, reads or creates
// machine.key, binds the peer node, loads the subsystems' state files and
// makes the control token. Every background task and control API handler
// then holds a counted reference to the record.
//
//     auto daemon = co_await start_daemon(data_dir);
//     Config c = config_snapshot(*daemon);               // a copy, lock released
//     MachineId id = resolve_machine(*daemon, "studio");  // or throws
//     daemon->shutdown.notify_waiters();                  // the run loop stops
//
// The record is never replaced. Each part that changes while the daemon runs
// has its own lock or is atomic; no lock covers the record as a whole, and no
// lock is held across a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/circle/circle_state.hpp"
#include "core/config/config.hpp"
#include "core/config/machine_view.hpp"
#include "core/daemon/peers.hpp"
#include "core/pairing/jobs.hpp"
#include "core/util/async_mutex.hpp"
#include "core/util/log_throttle.hpp"
#include "core/util/machine_id.hpp"
#include "core/util/notify.hpp"
#include "core/util/platform_name.hpp"
#include "core/util/runtime.hpp"
#include "core/util/signing.hpp"
#include "core/util/task_scope.hpp"

namespace tervik::agents {
class SessionManager;  // core/agents/session.hpp
}
namespace tervik::models {
struct ModelGatewayState;  // the models gateway's shared state
}
namespace tervik::net {
class PeerNode;  // core/net/node.hpp
}
namespace tervik::services {
class ServiceRegistry;  // core/services/registry.hpp
}
namespace tervik::tunnels {
class ForwardTable;  // core/tunnels/forward.hpp
}
namespace tervik::updates {
class Updater;  // core/updates/update_record.hpp
}
namespace tervik::workshop {
class Workshop;  // core/workshop/workshop.hpp
}

namespace tervik::daemon {

class StatusAdapters;  // peer_server.hpp

inline constexpr const char* MACHINE_KEY_FILE = "machine.key";
// The address book's state file.
inline constexpr const char* PEERS_FILE = "peers.json";
// Test hook: where the peer endpoint binds, "ip" or "ip:port" (tests bind
// loopback); unset binds every interface on the machine's own port.
inline constexpr const char* PEER_BIND_ENV = "TERVIK_PEER_BIND";
// The lock file that keeps a second daemon off a data directory.
inline constexpr const char* DAEMON_LOCK_FILE = "daemon.lock";
// Random bytes of the control token (written as twice as many hex characters).
inline constexpr std::size_t CONTROL_TOKEN_BYTES = 24;
// Warnings about refused connections written in one minute, at most.
inline constexpr std::uint32_t REFUSED_LOG_LINES_PER_MINUTE = 3;

// How long a starting daemon waits for the data directory's lock, held by a
// daemon that is finishing its stop, before it gives up.
inline constexpr std::chrono::milliseconds DAEMON_LOCK_WAIT{5000};
// How often it tries again meanwhile.
inline constexpr std::chrono::milliseconds DAEMON_LOCK_POLL{50};

// An exclusive lock on a data directory, held while the object lives (the
// daemon holds it for the life of its process). Not inherited by children.
//
// The lock file names its holder: "<pid>\n" while it runs, "<pid>
// stopping\n" once it was told to stop for good (not to restart). A daemon
// that waits for the lock reads it, so that it does not take the place of
// a daemon that the user has just stopped.
class DataDirLock {
 public:
  // Takes the lock on `data_dir`/daemon.lock, trying for up to `wait` while
  // another process holds it (blocking); then fails with "another Tervik
  // daemon is already running with the data directory {}". Gives up at
  // once, with "the Tervik daemon of {} was told to stop; not starting
  // another one", when the daemon it waits for (a live process named by
  // the file while the lock was held) was told to stop, also when that one
  // let go between two tries.
  explicit DataDirLock(const std::filesystem::path& data_dir, std::chrono::milliseconds wait = DAEMON_LOCK_WAIT);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  // Notes in the lock file that this daemon was told to stop and will not
  // come back. Failures are ignored. Blocking (a small write).
  void mark_stopping() noexcept;

 private:
  int fd_ = -1;
};

// Whether a process holds the lock of `data_dir` now, that is whether a
// daemon of that data directory still runs. Takes the lock for a moment
// when it is free.
bool data_dir_locked(const std::filesystem::path& data_dir);

// Holds the models gateway's state once the gateway runs; set at most once.
class GatewaySlot {
 public:
  // Stores `state` unless a state is stored already; whether it was stored.
  bool set(std::shared_ptr<models::ModelGatewayState> state);
  std::shared_ptr<models::ModelGatewayState> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<models::ModelGatewayState> state_;
};

struct Daemon {
  explicit Daemon(SecretKey key) : machine_key(std::move(key)) {}

  std::filesystem::path data_dir;     // never changes
  std::string control_token;          // 48 lowercase hex characters; never changes
  SecretKey machine_key;              // this machine's Ed25519 secret key
  std::unique_ptr<DataDirLock> lock;  // keeps other daemons off data_dir

  // The live settings (config.json plus the environment overrides). Read
  // through config_snapshot(); written only by PATCH /v1/config, which holds
  // the write lock across its read and write of config.json.
  mutable std::shared_mutex config_mutex;
  config::Config config;

  // The stored circle membership log; none while this machine is in no
  // circle. Readers take the shared side (and validate what they read, see
  // circle_snapshot); a change takes the exclusive side only around the
  // change itself, then saves circle.json with save_circle
  // (daemon_circle.hpp), never holding the peer table's lock at the same time.
  mutable std::shared_mutex circle_mutex;
  std::optional<circle::CircleLog> circle_log;
  // Held across every change that this machine makes to the log as its
  // controller (adding, removing or renaming a member), and by an accepted
  // pairing from the log it prepares for the joining machine until it keeps
  // that log: what a new member adopts is then exactly what the controller
  // keeps, so gossip can carry it on from there.
  AsyncMutex circle_changes{Runtime::current().executor()};
  // A new name of this machine (a member, not the controller) that the
  // circle's controller has not accepted yet; the circle keeps the old name
  // meanwhile, and gossip asks the controller again after each poll of it.
  std::mutex pending_rename_mutex;
  std::optional<std::string> pending_rename;
  std::string pending_rename_logged;  // the last refusal logged, to log each once

  std::shared_ptr<net::PeerNode> node;
  // What this daemon knows of the other machines; in memory only.
  PeerTable peers;
  // Serialises the writes of peers.json, so that an older copy of the
  // address book never replaces a newer one.
  std::mutex peers_file_mutex;
  // The adapter list of the status replies to other machines.
  std::shared_ptr<StatusAdapters> status_adapters;
  std::shared_ptr<services::ServiceRegistry> services;
  std::shared_ptr<tunnels::ForwardTable> forwards;
  std::shared_ptr<workshop::Workshop> workshop;
  // Held by one workshop pull from a peer from its start to its end
  // (gossip's and the sync route's alike), so pulls never overlap.
  AsyncMutex workshop_sync;
  // Every agent session of this machine, with the adapters and runtimes.
  // Built once at start-up from agent_programs, container_image and
  // container_env; later changes of those settings need a restart.
  std::shared_ptr<agents::SessionManager> sessions;
  std::shared_ptr<updates::Updater> update;  // the self-update record
  GatewaySlot gateway;
  // The pairing jobs of this run; never emptied while the daemon runs.
  pairing::PairingJobTable pairing_jobs;

  Notify gossip_wake;  // wakes the gossip loop between two rounds
  // The members whose gossip exchange is running (gossip.hpp): a round
  // passes over them, so one slow member holds up nobody else.
  std::mutex gossip_mutex;
  std::set<MachineId> gossiping;
  // Tasks that requests and events start and nothing awaits (a gossip round
  // started by a change, an update's install, a delayed restart, the polls
  // of a new member); closed by the runtime's end at the latest.
  TaskScope tasks{Runtime::current().executor()};
  // The warnings about refused connections from machines outside the
  // circle: the first, then a few a minute in all (strangers with fresh
  // keys can open thousands).
  LogThrottle refused_log{REFUSED_LOG_LINES_PER_MINUTE, std::chrono::minutes(1)};
  Notify shutdown;  // wakes the run loop: the daemon stops
  std::atomic<bool> restart_requested{false};
  // Set once a stop (or restart) has been asked for: from then on the
  // control API refuses changes (see build_control_router).
  std::atomic<bool> stopping{false};

  // This machine's id.
  const MachineId& id() const noexcept;
};

// Builds the shared Daemon of `data_dir` (see the header's paragraph).
// Failures end the start; nothing created before is undone.
// The arguments must outlive the operation.
boost::asio::awaitable<std::shared_ptr<Daemon>> start_daemon(const std::filesystem::path& data_dir,
                                                             const config::EnvLookup& env);

// Reads machine.key in `data_dir`, or creates it (mode 0600 from the start).
// Fails with "reading {}", "machine key is not hex" or "machine key must be
// 32 bytes".
SecretKey load_or_create_machine_key(const std::filesystem::path& data_dir);

// Where the container tool `name` is installed: `name` itself when it holds
// a "/", else the first existing file among the usual install locations
// (/usr/local/bin, /opt/homebrew/bin, ~/.docker/bin, ~/.orbstack/bin and the
// Docker and OrbStack app bundles), else `name` for a search of PATH.
std::string find_docker_cli(std::string_view name, config::EnvLookup env = config::process_env);

// A fresh control token: 24 random bytes as 48 lowercase hex characters.
std::string make_control_token();

// A copy of the live settings.
config::Config config_snapshot(const Daemon& daemon);

// The verified circle: the stored log replayed under the circle lock's shared
// side; nothing when no log is stored or it does not validate.
std::optional<circle::CircleState> circle_snapshot(const Daemon& daemon);

// This machine's configured name for its own id, a member's circle name, or
// the id's short form.
std::string machine_display_name(const Daemon& daemon, const MachineId& id);

// Whether the verified circle lists `id`.
bool is_circle_member(const Daemon& daemon, const MachineId& id);

// Resolves a machine reference ("self", a name, slug, id or id prefix) to a
// machine: this one or a member of the circle. Throws "no machine '{}' in
// the circle" or "'{}' matches several machines; use its id".
MachineId resolve_machine(const Daemon& daemon, std::string_view reference);

// The MachineView of `id` as this daemon knows it.
config::MachineView machine_view(const Daemon& daemon, const MachineId& id);

// Whether a pairing job is still under way (neither finished, failed nor
// cancelled); an automatic restart into an update waits for it.
bool pairing_in_progress(const Daemon& daemon);

// Asks the daemon to restart: after `delay` sets the restart flag, then
// wakes the run loop through the shutdown notification.
void restart_after_delay(std::shared_ptr<Daemon> daemon,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(300));

}  // namespace tervik::daemon
