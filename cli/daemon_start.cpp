#include "cli/daemon_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/output.hpp"
#include "core/daemon/daemon.hpp"
#include "core/daemon/restart.hpp"
#include "core/platform/executable.hpp"
#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/control/control_info.hpp"
#include "core/util/runtime.hpp"

extern char** environ;

namespace tervik::cli {

namespace fs = std::filesystem;
namespace asio = boost::asio;

boost::asio::awaitable<control::ControlClient> try_control_client(const fs::path& data_dir) {
  co_return co_await control::control_client_new(data_dir, control::read_control_info);
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void rotate_daemon_log(const fs::path& data_dir) {
  fs::path log = data_dir / "daemon.log";
  std::error_code ec;
  auto size = fs::file_size(log, ec);
  if (ec || size <= DAEMON_LOG_ROTATE_SIZE) return;
  fs::rename(log, data_dir / "daemon.log.1", ec);  // a failure leaves the log growing
}

fs::path current_executable() {
  fs::path reported = platform::reported_executable_path();
  if (reported.empty()) throw system_error(ENOENT);
  std::error_code ec;
  fs::path resolved = fs::canonical(reported, ec);
  return ec ? reported : resolved;
}

namespace {

// Closes a descriptor when it goes out of scope.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// posix_spawn's file actions and attributes, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

pid_t spawn_daemon(const fs::path& data_dir, const fs::path& executable) {
  fs::path log = data_dir / "daemon.log";
  FdGuard err{::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, DAEMON_LOG_MODE)};
  if (err.fd < 0) throw system_error(errno);
  FdGuard out{::fcntl(err.fd, F_DUPFD_CLOEXEC, 3)};
  if (out.fd < 0) throw system_error(errno);

  SpawnSetup setup;
  // dup2 in the child clears close-on-exec on the target descriptors.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out.fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err.fd, 2);

  // Its own session: no controlling terminal, so the terminal's SIGINT and
  // SIGHUP never reach it. SIGPIPE back at its default action, and no
  // signal blocked.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = executable.string();
  std::string argument = "daemon";
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) throw system_error(rc).context("starting the Tervik daemon");
  return pid;
}

std::optional<std::string> last_error_line(const fs::path& log, std::uintmax_t from) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::streamoff start = static_cast<std::streamoff>(from);
  if (start > size) start = 0;  // the log was moved or cut meanwhile
  start = std::max(start, size - static_cast<std::streamoff>(ERROR_LINE_SCAN));
  in.seekg(start);
  std::string text(static_cast<std::size_t>(size - start), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::optional<std::string> found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("error: ") && line.size() > 7) found = std::string(line.substr(7));
    pos = end + 1;
  }
  return found;
}

namespace {

// A client for the daemon that answers now, or nothing.
boost::asio::awaitable<std::optional<control::ControlClient>> answering_daemon(const fs::path& data_dir) {
  std::optional<control::ControlClient> client;
  try {
    client.emplace(co_await try_control_client(data_dir));
  } catch (...) {
  }
  co_return client;
}

boost::asio::awaitable<bool> directory_locked(const fs::path& data_dir) {
  co_return co_await run_blocking([&] { return daemon::data_dir_locked(data_dir); });
}

// Whether the child `pid` has ended (and is reaped); its status then.
std::optional<int> child_ended(pid_t pid) {
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) return -1;  // not ours to wait for any more
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

boost::asio::awaitable<control::ControlClient> connect_or_start_daemon(const fs::path& data_dir) {
  std::optional<control::ControlClient> client;
  std::exception_ptr stuck;
  try {
    client.emplace(co_await try_control_client(data_dir));
  } catch (const control::DaemonNotAnswering&) {
    // A daemon runs but does not answer, or has no room: a second one would
    // find the data directory locked and exit.
    stuck = std::current_exception();
  } catch (...) {
  }
  if (stuck) std::rethrow_exception(stuck);
  if (client) co_return std::move(*client);

  if (daemon::read_restart_marker(data_dir)) {
    for (int attempt = 0; attempt < RESTART_WAIT_ATTEMPTS; ++attempt) {
      co_await sleep_for(START_POLL_INTERVAL);
      client = co_await answering_daemon(data_dir);
      if (client) co_return std::move(*client);
    }
  }

  fs::path log = data_dir / "daemon.log";
  // A daemon holds the data directory but does not answer yet: one that is
  // starting (another command started it) or finishing its stop. It is
  // waited for; a second one is started only once the directory is free.
  if (co_await directory_locked(data_dir)) {
    for (int attempt = 0; attempt < START_WAIT_ATTEMPTS; ++attempt) {
      co_await sleep_for(START_POLL_INTERVAL);
      client = co_await answering_daemon(data_dir);
      if (client) co_return std::move(*client);
      if (!co_await directory_locked(data_dir)) break;
    }
    if (co_await directory_locked(data_dir)) {
      fail("the Tervik daemon holds {} but does not answer; see {}", data_dir.string(), log.string());
    }
  }

  create_private_dir(data_dir);
  rotate_daemon_log(data_dir);
  std::error_code size_ec;
  std::uintmax_t log_start = fs::file_size(log, size_ec);
  if (size_ec) log_start = 0;
  pid_t child = spawn_daemon(data_dir, current_executable());
  write_stderr(fmt::format("started the Tervik daemon (log: {})\n", log.string()));

  std::optional<int> ended;
  for (int attempt = 0; attempt < START_WAIT_ATTEMPTS; ++attempt) {
    co_await sleep_for(START_POLL_INTERVAL);
    client = co_await answering_daemon(data_dir);
    if (client) co_return std::move(*client);
    if (!ended) ended = child_ended(child);
    // The child is gone: unless another daemon holds the directory (one
    // that another command started at the same moment), nothing will answer.
    if (ended && !co_await directory_locked(data_dir)) {
      if (auto line = co_await run_blocking([&] { return last_error_line(log, log_start); })) {
        fail("the daemon did not start: {}", *line);
      }
      fail("the daemon did not start (it exited with status {}); see {}", *ended, log.string());
    }
  }
  fail("the daemon did not start; see {}", log.string());
}

}  // namespace tervik::cli
