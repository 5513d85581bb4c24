#include "core/daemon/restart.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/util/error.hpp"

extern char** environ;

namespace tervik::daemon {

namespace {

constexpr const char* RESTART_SCRIPT =
    "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done; exec \"$2\" daemon";

std::uint64_t now_secs() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Starts the helper with stdout/stderr on `log_fd` in a process group of its
// own. Throws on failure.
void spawn_helper(int log_fd, const std::filesystem::path& executable) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  posix_spawnattr_setpgroup(&attr, 0);
  // The daemon ignores SIGPIPE; the helper and the new daemon start clean.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::string pid = std::to_string(getpid());
  std::string exe = executable.string();
  const char* argv[] = {"/bin/sh", "-c", RESTART_SCRIPT, "tervik-restart", pid.c_str(), exe.c_str(), nullptr};
  pid_t child = 0;
  int rc = posix_spawn(&child, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
  if (rc != 0) throw system_error(rc).context("starting the restart helper");
}

}  // namespace

bool parse_marker_time(std::string_view text, std::uint64_t& out) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool running_under_launchd() { return env_is("TERVIK_LAUNCHD", "1") || env_is("XPC_SERVICE_NAME", LAUNCH_AGENT_LABEL); }

bool read_restart_marker(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / RESTART_MARKER_FILE, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  std::uint64_t started = 0;
  if (!parse_marker_time(buf.str(), started)) return false;
  std::uint64_t now = now_secs();
  std::uint64_t age = now > started ? now - started : 0;
  return age < RESTART_MARKER_FRESH_SECS;
}

void remove_restart_marker(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(data_dir / RESTART_MARKER_FILE, ec);
}

int restart_daemon_process(const std::filesystem::path& data_dir, const std::filesystem::path& executable) {
  {
    std::ofstream marker(data_dir / RESTART_MARKER_FILE, std::ios::binary | std::ios::trunc);
    if (marker) marker << now_secs();
  }
  if (running_under_launchd()) return RESTART_EXIT_STATUS;

  try {
    auto log_path = data_dir / DAEMON_LOG_FILE;
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log_fd < 0) throw system_error(errno).context(fmt::format("opening {}", log_path.string()));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{log_fd};
    spawn_helper(log_fd, executable);
    return 0;
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: could not restart the daemon: %s\n", current_error().what());
    remove_restart_marker(data_dir);
    return 1;
  }
}

}  // namespace tervik::daemon
