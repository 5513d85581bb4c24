#include "core/agents/pty.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include "core/platform/child_setup.hpp"
#include "core/util/error.hpp"

using tervik::platform::ChildImage;
using tervik::platform::exec_child_image;
using tervik::platform::lift_fd;
using tervik::platform::make_child_image;

namespace tervik::agents {

Pty::Pty(Pty&& other) noexcept : master_(other.master_), child_(other.child_) { other.master_ = other.child_ = -1; }

Pty& Pty::operator=(Pty&& other) noexcept {
  if (this != &other) {
    if (master_ >= 0) ::close(master_);
    if (child_ >= 0) ::close(child_);
    master_ = other.master_;
    child_ = other.child_;
    other.master_ = other.child_ = -1;
  }
  return *this;
}

Pty::~Pty() {
  if (master_ >= 0) ::close(master_);
  if (child_ >= 0) ::close(child_);
}

void Pty::close_child() {
  if (child_ >= 0) ::close(child_);
  child_ = -1;
}

namespace {

// Waits until `fd` is ready for `events` (or hung up, or failed).
void wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::size_t Pty::read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(master_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      wait_ready(master_, POLLIN);
    else if (errno != EINTR)
      return 0;
  }
}

std::size_t Pty::write_now(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      throw system_error(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  return written;
}

void Pty::resize(std::uint16_t rows, std::uint16_t cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) throw system_error(errno);
}

Pty open_pty(std::uint16_t rows, std::uint16_t cols) {
  int master = -1, child = -1;
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::openpty(&master, &child, nullptr, nullptr, &ws) != 0) throw system_error(errno);
  Pty pty(lift_fd(master), lift_fd(child));
  int flags = ::fcntl(pty.master(), F_GETFL);
  if (flags < 0 || ::fcntl(pty.master(), F_SETFL, flags | O_NONBLOCK) != 0) throw system_error(errno);
  return pty;
}

pid_t spawn_on_pty(Pty& pty, const PtyCommand& command) {
  ChildImage image = make_child_image(command.program, command.args, command.env, command.cwd);
  int report[2];
  if (::pipe(report) != 0) {
    int e = errno;
    pty.close_child();
    throw system_error(e);
  }
  report[0] = lift_fd(report[0]);
  report[1] = lift_fd(report[1]);
  int child_fd = pty.child();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
#if defined(TIOCSCTTY)
    ::ioctl(child_fd, TIOCSCTTY, 0);
#endif
    ::dup2(child_fd, 0);
    ::dup2(child_fd, 1);
    ::dup2(child_fd, 2);
    exec_child_image(image, report[1]);
  }
  int fork_errno = errno;
  ::close(report[1]);
  pty.close_child();
  if (pid < 0) {
    ::close(report[0]);
    throw system_error(fork_errno);
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw system_error(child_errno);
  }
  return pid;
}

void set_current_thread_name(const std::string& name) {
  std::string cut = name.substr(0, THREAD_NAME_LIMIT);
#if defined(__APPLE__)
  ::pthread_setname_np(cut.c_str());
#else
  ::pthread_setname_np(::pthread_self(), cut.c_str());
#endif
}

}  // namespace tervik::agents
