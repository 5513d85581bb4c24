/*
 * Brings a daemon up on its data directory and answers what the rest of the program asks about the
 * settings, the circle and its machines. start_daemon runs settle on the blocking pool, binds the
 * peer node with the key that yields, then lets prepare build the Daemon around that node. The
 * data directory's lock is taken in settle and travels through Settled into the Daemon, so a start
 * that throws lets go of it. The lock file also carries a note with the holder's pid, which tells
 * a waiting daemon whether to wait or give up. The snapshot functions copy under a shared lock, so
 * their callers work on the copy with no mutex held.
 */
#include "core/daemon/daemon.hpp"

#include "core/daemon/daemon_circle.hpp"
#include "core/daemon/daemon_gates.hpp"
#include "core/daemon/daemon_peers.hpp"
#include "core/daemon/peer_server.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "build_config.hpp"
#include "core/agents/session.hpp"
#include "core/net/node.hpp"
#include "core/tunnels/forward.hpp"
#include "core/services/registry.hpp"
#include "core/updates/update_record.hpp"
#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/hex.hpp"
#include "core/util/json_files.hpp"
#include "core/util/log.hpp"
#include "core/util/runtime.hpp"
#include "core/util/sleep.hpp"
#include "core/util/slug.hpp"
#include "core/util/text.hpp"
#include "core/workshop/workshop.hpp"

using tervik::config::apply_env_overrides;
using tervik::config::Config;
using tervik::config::CONFIG_FILE;
using tervik::config::default_config;
using tervik::config::EnvLookup;
using tervik::config::join_dir_text;
using tervik::config::load_config_file;
using tervik::config::MachineView;
using tervik::config::parse_port_override;
using tervik::config::TERVIK_HOME_WORKSHOP_SUBDIR;
using tervik::config::write_config_file;

using tervik::agents::SessionManager;
using tervik::agents::SessionManagerOptions;

using tervik::services::ServiceInfo;

namespace tervik::daemon {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::daemon";

using PeerBook = std::map<MachineId, EndpointAddr>;

// What the first blocking part of the start gathers before the peer node
// is bound.
struct Settled {
  std::unique_ptr<DataDirLock> lock;
  Config config;
  // Empty until settle has loaded the key; start_daemon and prepare dereference it unchecked, so a
  // Settled is of use to them only once settle has returned.
  std::optional<SecretKey> key;
};

// What the second blocking part gathers before the peer addresses are
// handed to the node.
struct Prepared {
  std::shared_ptr<Daemon> daemon;
  // Empty when there is no stored peer book; start_daemon hands these to the node after the Daemon
  // exists.
  PeerBook peers;
};

void install_tls_provider() {
  // The result is of no consequence: a provider that cannot be set up shows
  // up later as a failing TLS connection.
  (void)OPENSSL_init_ssl(0, nullptr);
}

// An existing config.json wins as it is; the defaults are written only when there is none. With
// TERVIK_HOME set, the new file puts the workshop inside the data directory too, so that a daemon
// with its own home does not share the default workshop folder.
Config read_or_create_config(const fs::path& data_dir, const EnvLookup& env) {
  fs::path path = data_dir / CONFIG_FILE;
  if (auto existing = load_config_file(path)) return std::move(*existing);
  Config config = default_config();
  if (env("TERVIK_HOME")) config.workshop_dir = join_dir_text(data_dir, TERVIK_HOME_WORKSHOP_SUBDIR);
  write_config_file(path, config);
  return config;
}

// Takes group and other write access away from an existing data directory:
// whoever may write there can change config.json, whose agent_programs the
// daemon runs, or replace machine.key or control.json.
void tighten_data_dir(const fs::path& data_dir) {
  struct stat st;
  // Only the two write bits matter: mode 0775 & 0022 leaves 0020 and goes on, 0755 leaves 0 and
  // returns. A directory that cannot be examined is passed over silently, since the steps after
  // this one report their own failures.
  if (::stat(data_dir.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  // Drops the file type bits, so that the log shows just the permissions, with the sticky bit if
  // it is set.
  unsigned was = st.st_mode & 07777;
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0) {
    // Someone else's folder, or one shared on purpose (like /tmp): not ours to change.
    log_warn(LOG_TARGET, "the data directory {} is writable by other users (mode {:o}); use a folder of your own",
             data_dir.string(), was);
    return;
  }
  // Sets the whole mode rather than clearing two bits, so the directory ends up with the mode a
  // new private one has. A failure is logged and does not stop the start.
  if (::chmod(data_dir.c_str(), PRIVATE_DIR_MODE) == 0) {
    log_warn(LOG_TARGET, "the data directory {} was writable by other users (mode {:o}); it is now {:o}",
             data_dir.string(), was, static_cast<unsigned>(PRIVATE_DIR_MODE));
  } else {
    log_warn(LOG_TARGET, "the data directory {} is writable by other users (mode {:o}) and could not be restricted: {}",
             data_dir.string(), was, system_error(errno).text());
  }
}

// The order matters: the directory must exist before its lock file can be opened, and the lock
// must be held before stale temporary files are removed, or those of a running daemon could be
// taken away.
Settled settle(const fs::path& data_dir, const EnvLookup& env) {
  install_tls_provider();
  create_private_dir(data_dir);
  tighten_data_dir(data_dir);
  Settled s;
  // Taken before anything else is written into the directory, so that a
  // second daemon changes nothing of the first one's files.
  s.lock = std::make_unique<DataDirLock>(data_dir);
  // Writes that a killed daemon (or command) did not finish: none of
  // their processes runs any more, and nothing of this one has started.
  if (std::size_t stale = remove_stale_temp_siblings(data_dir)) {
    log_info(LOG_TARGET, "removed {} unfinished temporary file(s) from {}", stale, data_dir.string());
  }
  s.config = read_or_create_config(data_dir, env);
  // Applied after the file was read or created, so the overrides reach the live settings but are
  // not written into a new config.json.
  apply_env_overrides(s.config, env);
  s.key.emplace(load_or_create_machine_key(data_dir));
  return s;
}

// Reads the bind address and optional port from the environment. An unset or empty variable leaves
// the default options; an address without a port leaves the port option alone.
net::PeerBindOptions peer_bind_options(const EnvLookup& env) {
  net::PeerBindOptions options;
  auto where = env(PEER_BIND_ENV);
  if (!where || where->empty()) return options;
  std::string ip = *where;
  std::optional<std::string> port;
  if (ip.front() == '[') {
    // "[v6]" or "[v6]:port"
    auto close = ip.find(']');
    if (close != std::string::npos && close + 1 < ip.size() && ip[close + 1] == ':') port = ip.substr(close + 2);
    // With "[v6]:70" the bracket closes at index 3, so the port is the text from index 5, "70",
    // and the address is the 2 characters from index 1, "v6". Without a closing bracket everything
    // after the opening one is taken as the address.
    ip = ip.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (auto colon = ip.find(':'); colon != std::string::npos && ip.rfind(':') == colon) {
    // "v4:port"; a bare IPv6 address has several colons
    port = ip.substr(colon + 1);
    ip = ip.substr(0, colon);
  }
  // The context names the variable, so a bad port is reported together with the setting it came
  // from.
  if (port) options.port = with_context(PEER_BIND_ENV, [&] { return parse_port_override(*port); });
  options.ip = ip;
  return options;
}

// Needs the node already bound, because the service registry takes its id and the node itself.
// Settled comes by value: the lock, settings and key are moved out of it and end up in the Daemon.
Prepared prepare(Settled settled, std::shared_ptr<net::PeerNode> node, const fs::path& data_dir, const EnvLookup& env) {
  // As the first local it is destroyed after the others when a later step throws, so the directory
  // stays locked while they are torn down.
  auto lock = std::move(settled.lock);
  Config config = std::move(settled.config);
  SecretKey key = std::move(*settled.key);
  log_info(LOG_TARGET, "machine {} ({})", config.machine_name, node->id().to_hex());

  auto circle_log = load_stored_circle(data_dir);

  auto peers = load_json_file<PeerBook>(data_dir / PEERS_FILE);

  auto service_list = load_json_file<std::vector<ServiceInfo>>(data_dir / services::SERVICES_FILE);
  auto registry = std::make_shared<services::ServiceRegistry>(
      data_dir / services::SERVICES_FILE, service_list.value_or(std::vector<ServiceInfo>{}), node->id(), node);
  auto forwards = std::make_shared<tunnels::ForwardTable>(registry, data_dir / tunnels::FORWARDS_FILE);

  auto workshop = workshop::open_workshop(config.workshop_dir, data_dir, key);

  // The terminals are read on the io shards, where the control API's
  // connections run too, each on the shard of its newest viewer: output
  // reaches that viewer without a hand-off between threads.
  SessionManagerOptions session_options;
  // Without io shards both options keep their defaults. The two belong together: one picks the
  // loop that reads a terminal, the other recognises such a loop.
  if (Runtime::current().io_shard_count() > 0) {
    session_options.reader_executor = [] { return Runtime::current().next_io_executor(); };
    session_options.is_reader_loop = [](const asio::any_io_executor& ex) { return Runtime::current().is_io_shard(ex); };
  }
  auto sessions =
      SessionManager::create_default(config.agent_programs, find_docker_cli("docker", env), config.container_image,
                                     config.container_env, std::move(session_options));

  fs::path exe = updates::reported_executable();
  auto kind = updates::detect_install_kind(exe, config.updates_enabled);
  updates::clean_update_leftovers(kind, data_dir);
  auto update = std::make_shared<updates::Updater>(kind, exe, data_dir / updates::UPDATES_DIR, updates::file_stamp(exe),
                                                   config.updates_enabled);
  (void)updates::probe_install(*update);  // the first status shows it without a wait

  // The key is moved away here, so whatever needs it, such as opening the workshop, has to come
  // before this line. The same holds for the settings, which are moved a few lines below.
  auto d = std::make_shared<Daemon>(std::move(key));
  d->data_dir = data_dir;
  d->control_token = make_control_token();
  d->lock = std::move(lock);
  d->config = std::move(config);
  d->circle_log = std::move(circle_log);
  d->node = std::move(node);
  d->services = std::move(registry);
  d->forwards = std::move(forwards);
  d->workshop = std::move(workshop);
  d->sessions = std::move(sessions);
  d->update = std::move(update);
  // Takes the session manager from the Daemon, so it must follow the assignment of sessions.
  d->status_adapters = std::make_shared<StatusAdapters>(d->sessions);
  // From here on the Daemon is shared with the watcher, so the fields set above must be in place
  // first.
  watch_offline_peers(d);
  // Entries written by hand as names are no grant: say so now rather than
  // when an approval is refused.
  warn_unmatchable_approvers(*d);
  return {std::move(d), peers.value_or(PeerBook{})};
}

}  // namespace

namespace {

// What the lock file says of its holder.
struct LockNote {
  long pid = 0;  // 0: nothing readable
  bool stopping = false;
};

// Parses "<pid>" with an optional " stopping" after it. For "812 stopping" the loop builds 8, 81,
// 812 and stops at index 3, where the rest starts with " stopping". At most 12 digits are read,
// which keeps the number within a 64-bit long. An empty, unreadable or malformed note gives pid 0,
// which callers take as no known holder.
LockNote read_lock_note(int fd) {
  char buf[64];
  ssize_t n;
  do n = ::pread(fd, buf, sizeof buf - 1, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  std::string_view text(buf, static_cast<std::size_t>(n));
  LockNote note;
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 12) {
    note.pid = note.pid * 10 + (text[i] - '0');
    ++i;
  }
  if (i == 0 || note.pid <= 0) return {};
  note.stopping = text.substr(i).starts_with(" stopping");
  return note;
}

// Signal 0 delivers nothing and only checks that the process exists. EPERM means it does exist but
// belongs to another user.
bool process_runs(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// The note only informs; the flock is what excludes other daemons, so a failed write is ignored. A
// reader that comes between the truncation and the write finds an empty note and treats the holder
// as unknown.
void write_lock_note(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Tries the lock at least once, then polls until `wait` has passed. While waiting it remembers
// each live pid that the note names, and it gives up at once when a live holder is marked as
// stopping. The destructor does not run for a constructor that throws, so each failure after the
// open closes the descriptor itself.
DataDirLock::DataDirLock(const fs::path& data_dir, std::chrono::milliseconds wait) {
  fs::path path = data_dir / DAEMON_LOCK_FILE;
  // O_CLOEXEC keeps the descriptor out of programs the daemon starts; an inherited copy would hold
  // the lock after the daemon has ended.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, SECRET_FILE_MODE);
  if (fd_ < 0) throw system_error(errno).context(fmt::format("opening {}", path.string()));
  auto give_up = [&] {
    ::close(fd_);
    fd_ = -1;
    fail("the Tervik daemon of {} was told to stop; not starting another one", data_dir.string());
  };
  // The daemons seen holding the lock while this one waited. (A command
  // that looks whether the lock is free holds it for a moment too, but
  // names nobody: the note then is the last daemon's, long gone.)
  std::vector<long> holders;
  // A daemon that is finishing its stop lets go within moments.
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because reading the note and closing the file may change errno.
    int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) {
      LockNote note = read_lock_note(fd_);
      if (note.pid != 0 && process_runs(note.pid)) {
        if (note.stopping) give_up();
        if (std::find(holders.begin(), holders.end(), note.pid) == holders.end()) holders.push_back(note.pid);
      }
    }
    if (err == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(DAEMON_LOCK_POLL);
      continue;
    }
    ::close(fd_);
    fd_ = -1;
    if (err == EWOULDBLOCK) {
      fail("another Tervik daemon is already running with the data directory {}", data_dir.string());
    }
    throw system_error(err).context(fmt::format("locking {}", path.string()));
  }
  // The daemon waited for let go between two tries: its note tells why.
  LockNote last = read_lock_note(fd_);
  // A "stopping" note counts only when its pid was seen alive during the wait. One left by a
  // daemon that ended earlier is in no holder list, so it does not block a normal start. This
  // check must come before the note is overwritten below.
  if (last.stopping && std::find(holders.begin(), holders.end(), last.pid) != holders.end()) give_up();
  write_lock_note(fd_, fmt::format("{}\n", ::getpid()));
}

DataDirLock::~DataDirLock() {
  // Closing the descriptor releases the flock. The file and its note stay behind, which is why
  // readers check that the pid still runs.
  if (fd_ >= 0) ::close(fd_);
}

// Leaves the lock held and changes only the note, so that a daemon waiting for this directory
// gives up instead of taking over. Building the text may throw, which must not leave a noexcept
// function.
void DataDirLock::mark_stopping() noexcept {
  if (fd_ < 0) return;
  try {
    write_lock_note(fd_, fmt::format("{} stopping\n", ::getpid()));
  } catch (...) {
  }
}

// Tests by trying to take the lock, so a free one is held for a moment. A lock file that cannot be
// opened, one that does not exist included, counts as not locked, and none is created.
bool data_dir_locked(const fs::path& data_dir) {
  int fd = ::open((data_dir / DAEMON_LOCK_FILE).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also lets go of the lock just taken
  return held;
}

// The first state stays: a later call returns false and changes nothing. Setting null returns true
// but leaves the slot open.
bool GatewaySlot::set(std::shared_ptr<models::ModelGatewayState> state) {
  std::lock_guard lock(mutex_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<models::ModelGatewayState> GatewaySlot::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// A new key is generated only when the file is absent. A file that is not valid UTF-8 throws and
// is left untouched, rather than being replaced by a new identity.
SecretKey load_or_create_machine_key(const fs::path& data_dir) {
  fs::path path = data_dir / MACHINE_KEY_FILE;
  auto text = read_file_if_exists(path);
  if (!text) {
    SecretKey key = SecretKey::generate();
    std::string hex = format_machine_key(key);
    write_atomic(path, hex, SECRET_FILE_MODE);
    restrict_to_owner(path);
    std::fill(hex.begin(), hex.end(), '\0');
    return key;
  }
  if (!is_valid_utf8(*text)) {
    throw Error(
        std::vector<std::string>{fmt::format("reading {}", path.string()), "stream did not contain valid UTF-8"});
  }
  SecretKey key = parse_machine_key(*text);
  std::fill(text->begin(), text->end(), '\0');
  return key;
}

std::string make_control_token() {
  std::array<unsigned char, CONTROL_TOKEN_BYTES> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) fail("no random bytes for the control token");
  std::string token = to_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  bytes.fill(0);
  return token;
}

// Both references are used across suspensions, so the caller must keep the path and the
// environment lookup alive until the start has finished. The key is used for the bind before
// prepare moves it away.
boost::asio::awaitable<std::shared_ptr<Daemon>> start_daemon(const fs::path& data_dir, const EnvLookup& env) {
  Settled settled = co_await run_blocking([&] { return settle(data_dir, env); });
  net::PeerBindOptions options = peer_bind_options(env);
  net::RelayChoice relays = net::choose_relays(settled.config.disable_relay, settled.config.relay_url);
  std::shared_ptr<net::PeerNode> node = co_await net::PeerNode::bind(*settled.key, relays, options);
  Prepared p = co_await run_blocking([&] { return prepare(std::move(settled), node, data_dir, env); });
  // Failures of requests to other machines name them as the circle does.
  node->set_namer([daemon = std::weak_ptr<Daemon>(p.daemon)](const MachineId& id) {
    auto d = daemon.lock();
    return d ? machine_display_name(*d, id) : id.short_id();
  });
  for (auto& [id, addr] : p.peers) co_await p.daemon->node->set_peer_addr(addr);
  co_return std::move(p.daemon);
}

const MachineId& Daemon::id() const noexcept { return node->id(); }

Config config_snapshot(const Daemon& daemon) {
  std::shared_lock lock(daemon.config_mutex);
  return daemon.config;
}

// Validates the whole log on each call. A log that fails validation reads the same as having no
// circle, so is_circle_member then answers false for every machine.
std::optional<circle::CircleState> circle_snapshot(const Daemon& daemon) {
  std::shared_lock lock(daemon.circle_mutex);
  if (!daemon.circle_log) return std::nullopt;
  try {
    return circle::validate_circle_log(daemon.circle_log->entries);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// This machine's name comes from its live settings, which may already hold a new name while the
// circle still lists the old one.
std::string machine_display_name(const Daemon& daemon, const MachineId& id) {
  if (id == daemon.id()) return config_snapshot(daemon).machine_name;
  if (auto circle = circle_snapshot(daemon)) {
    if (auto it = circle->members.find(id); it != circle->members.end()) return it->second;
  }
  return id.short_id();
}

bool is_circle_member(const Daemon& daemon, const MachineId& id) {
  auto circle = circle_snapshot(daemon);
  return circle && circle->members.contains(id);
}

MachineId resolve_machine(const Daemon& daemon, std::string_view reference) {
  MachineCandidate self{daemon.id().to_hex(), config_snapshot(daemon).machine_name};
  std::vector<MachineCandidate> members;
  if (auto circle = circle_snapshot(daemon)) {
    for (const auto& [id, name] : circle->members) members.push_back({id.to_hex(), name});
  }
  return MachineId::parse(tervik::resolve_machine(reference, self, members));
}

// Builds a fresh context for one machine; to view several, build the context once and use the
// overload that takes it.
MachineView machine_view(const Daemon& daemon, const MachineId& id) {
  return machine_view(daemon, view_context(daemon), id);
}

MachineView machine_view(const Daemon& daemon, const ViewContext& context, const MachineId& id) {
  const std::shared_ptr<net::PeerNode>& node = daemon.node;
  PathLookup paths = [&node](const MachineId& peer) -> std::optional<std::vector<PathInfo>> {
    auto found = node->paths(peer);
    // No answer from the node stays distinct from an answer with no paths, which becomes an empty
    // list.
    if (!found) return std::nullopt;
    std::vector<PathInfo> out;
    for (const auto& p : *found) {
      PathAddrKind kind = p.kind == transport::PathInfo::Kind::ip      ? PathAddrKind::ip
                          : p.kind == transport::PathInfo::Kind::relay ? PathAddrKind::relay
                                                                       : PathAddrKind::other;
      out.push_back(PathInfo{kind, p.active});
    }
    return out;
  };
  return machine_view(daemon.peers, context, id, paths);
}

bool pairing_in_progress(const Daemon& daemon) { return daemon.pairing_jobs.any_in_progress(); }

void restart_after_delay(std::shared_ptr<Daemon> daemon, std::chrono::milliseconds delay) {
  auto restart = [daemon, delay]() -> boost::asio::awaitable<void> {
    co_await sleep_for(delay);
    // Both flags are set before the waiters are woken, so whoever wakes finds the stop already
    // marked as a restart. The captured pointer keeps the Daemon alive through the delay.
    daemon->restart_requested = true;
    daemon->stopping = true;
    daemon->shutdown.notify_waiters();
  };
  daemon->tasks.spawn(std::move(restart));
}

}  // namespace tervik::daemon

namespace tervik::daemon {

// A name with a slash is taken as a path and returned unchecked. Otherwise the first existing
// candidate wins, so the order of the list is the preference; when none exists the bare name is
// returned, leaving the lookup to whoever runs it.
std::string find_docker_cli(std::string_view name, EnvLookup env) {
  std::string tool(name);
  if (tool.find('/') != std::string::npos) return tool;
  std::string home = env("HOME").value_or("");
  const std::vector<std::string> candidates = {
      "/usr/local/bin/" + tool,
      "/opt/homebrew/bin/" + tool,
      home + "/.docker/bin/" + tool,
      home + "/.orbstack/bin/" + tool,
      "/Applications/Docker.app/Contents/Resources/bin/" + tool,
      "/Applications/OrbStack.app/Contents/MacOS/xbin/" + tool,
  };
  for (const auto& path : candidates) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (!ec && fs::exists(path, ec)) return path;
  }
  return tool;
}

}  // namespace tervik::daemon
