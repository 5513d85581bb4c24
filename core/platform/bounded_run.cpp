#include "core/platform/bounded_run.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/child_setup.hpp"

namespace tervik::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `pid` until `deadline`; true when it was reaped (status stored).
bool wait_until(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // nothing left to wait for
    if (Clock::now() >= deadline) return false;
    ::usleep(5000);
  }
}

}  // namespace

BoundedRun run_bounded(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit, bool capture) {
  BoundedRun result;
  ChildImage image = make_child_image(program, args, {}, {});
  int out[2] = {-1, -1};
  if (capture && cloexec_pipe(out) != 0) return result;
  int report[2];
  if (cloexec_pipe(report) != 0) {
    if (capture) ::close(out[0]), ::close(out[1]);
    return result;
  }
  int null_fd = lift_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  report[0] = lift_fd(report[0]);
  report[1] = lift_fd(report[1]);
  if (capture) out[0] = lift_fd(out[0]), out[1] = lift_fd(out[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int o = capture ? out[1] : null_fd;
    ::dup2(null_fd, 0);
    ::dup2(o, 1);
    ::dup2(null_fd, 2);
    exec_child_image(image, report[1]);
  }
  if (null_fd >= 0) ::close(null_fd);
  ::close(report[1]);
  if (capture) ::close(out[1]);
  if (pid < 0) {
    ::close(report[0]);
    if (capture) ::close(out[0]);
    return result;
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  result.started = n == 0;

  auto deadline = Clock::now() + limit;
  if (capture) {
    char buf[8192];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      pollfd p{out[0], POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) {
        result.timed_out = true;
        break;
      }
      ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::size_t room = BOUNDED_RUN_OUTPUT_LIMIT - result.output.size();
      result.output.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
    }
    ::close(out[0]);
  }
  int status = 0;
  if (!result.timed_out && wait_until(pid, deadline, status)) {
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
  }
  // Over time: the child leads its own process group, so this ends whatever
  // it started as well.
  result.timed_out = true;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace tervik::platform
