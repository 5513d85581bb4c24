#include "core/platform/tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/platform/child_setup.hpp"
#include "core/util/error.hpp"

extern char** environ;

namespace tervik::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How often a run polls for the child's exit once its output has ended.
constexpr auto EXIT_POLL_INTERVAL = 5ms;

struct ToolEntry {
  std::string_view name;
  std::string_view path;
};

constexpr ToolEntry TOOLS[] = {
    {"scutil", "/usr/sbin/scutil"},
    {"hostname", "/bin/hostname"},
    {"dscl", "/usr/bin/dscl"},
    {"launchctl", "/bin/launchctl"},
    {"id", "/usr/bin/id"},
    {"open", "/usr/bin/open"},
    {"tar", "/usr/bin/tar"},
    {"ditto", "/usr/bin/ditto"},
    {"plutil", "/usr/bin/plutil"},
    {"codesign", "/usr/bin/codesign"},
    {"lsregister",
     "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister"},
    {"sh", "/bin/sh"},
    {"kill", "/bin/kill"},
    {"sleep", "/bin/sleep"},
    {"docker", "docker"},
    {"lsof", "/usr/sbin/lsof"},
};

const ToolEntry& entry(Tool tool) { return TOOLS[static_cast<std::size_t>(tool)]; }

std::mutex overrides_mutex;
std::map<Tool, fs::path>& overrides() {
  static std::map<Tool, fs::path> table;
  return table;
}

// A pipe whose two ends close on exec.
std::array<int, 2> make_pipe() {
  std::array<int, 2> fds{-1, -1};
  if (cloexec_pipe(fds.data()) != 0) throw system_error(errno);
  return fds;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Highest descriptor number the child closes up to.
int max_fd() {
  const long n = ::sysconf(_SC_OPEN_MAX);
  return n > 0 && n < 65536 ? static_cast<int>(n) : 65536;
}

// In the child, after fork: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const char* program, char* const* argv, int in_fd, int out_fd, int err_fd, int report_fd,
                             bool own_group, int fd_limit) {
  if (own_group) ::setpgid(0, 0);
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (in_fd >= 0) ::dup2(in_fd, 0);
  if (out_fd >= 0) ::dup2(out_fd, 1);
  if (err_fd >= 0) ::dup2(err_fd, 2);
  close_descriptors_from(3, fd_limit - 1, report_fd);
  ::execve(program, argv, environ);
  const int err = errno;
  [[maybe_unused]] ssize_t ignored = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

void fill_status(ToolResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

std::string_view tool_name(Tool tool) { return entry(tool).name; }

fs::path default_tool_path(Tool tool) { return fs::path(std::string(entry(tool).path)); }

fs::path tool_path(Tool tool) {
  {
    std::lock_guard lock(overrides_mutex);
    auto it = overrides().find(tool);
    if (it != overrides().end()) return it->second;
  }
  return default_tool_path(tool);
}

bool code_signing_available() {
#if defined(__APPLE__)
  return true;
#else
  std::error_code ec;
  return fs::is_regular_file(tool_path(Tool::codesign), ec);
#endif
}

ToolOverride::ToolOverride(Tool tool, fs::path path) : tool_(tool), had_previous_(false) {
  std::lock_guard lock(overrides_mutex);
  auto& table = overrides();
  auto it = table.find(tool);
  if (it != table.end()) {
    had_previous_ = true;
    previous_ = std::move(it->second);
    it->second = std::move(path);
  } else {
    table.emplace(tool, std::move(path));
  }
}

ToolOverride::~ToolOverride() {
  std::lock_guard lock(overrides_mutex);
  if (had_previous_) {
    overrides()[tool_] = std::move(previous_);
  } else {
    overrides().erase(tool_);
  }
}

std::optional<fs::path> tool_override(Tool tool) {
  std::lock_guard lock(overrides_mutex);
  auto it = overrides().find(tool);
  if (it == overrides().end()) return std::nullopt;
  return it->second;
}

namespace {

// run_tool, telling `started` (when given) whether the program could be
// started as soon as that is known.
ToolResult run_tool_reporting(const fs::path& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout, ToolOutput output, std::promise<void>* started) {
  const bool capture = output == ToolOutput::capture;
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  // Everything the child needs is prepared before fork.
  const std::string program_text = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int fd_limit = max_fd();

  int null_in = -1;
  std::array<int, 2> out_pipe{-1, -1}, err_pipe{-1, -1};
  std::array<int, 2> report = make_pipe();
  const auto close_all = [&] {
    close_fd(null_in);
    for (auto* p : {&out_pipe, &err_pipe, &report}) {
      close_fd((*p)[0]);
      close_fd((*p)[1]);
    }
  };
  try {
    if (capture) {
      null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null_in < 0) throw system_error(errno);
      out_pipe = make_pipe();
      err_pipe = make_pipe();
    }
  } catch (...) {
    close_all();
    throw;
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    close_all();
    throw system_error(err);
  }
  if (pid == 0) {
    exec_child(program_text.c_str(), argv.data(), null_in, out_pipe[1], err_pipe[1], report[1], capture, fd_limit);
  }
  if (capture) ::setpgid(pid, pid);  // also in the child; whichever runs first wins the race
  close_fd(null_in);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(report[1]);

  // The report pipe closes on a successful exec, or carries exec's errno.
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    Error failure = system_error(exec_errno);
    if (started) started->set_exception(std::make_exception_ptr(failure));
    throw failure;
  }
  if (started) started->set_value();

  ToolResult result;
  bool reaped = false;
  int status = 0;

  // Collect output until both pipes end or the time is up.
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  char buffer[16 * 1024];
  while (capture && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  out_pipe[0] = fds[0].fd;
  err_pipe[0] = fds[1].fd;

  // Wait for the exit within what is left of the time limit.
  while (!result.timed_out) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(EXIT_POLL_INTERVAL);
  }

  if (!reaped) {
    if (capture) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_all();
  fill_status(result, status);
  return result;
}

}  // namespace

ToolResult run_tool(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                    ToolOutput output) {
  return run_tool_reporting(program, args, timeout, output, nullptr);
}

void start_tool(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> outcome = started->get_future();
  std::thread([program, args, limit, started] {
    try {
      run_tool_reporting(program, args, limit, ToolOutput::capture, started.get());
    } catch (...) {
      // A failure before the exec (no pipe, no fork) has not been reported yet.
      try {
        started->set_exception(std::current_exception());
      } catch (const std::future_error&) {
      }
    }
  }).detach();
  outcome.get();
}

}  // namespace tervik::platform
