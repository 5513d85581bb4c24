// Process start-up: closed standard descriptors are reopened on /dev/null
// and SIGPIPE is ignored. Each case runs in a forked child so the test
// process keeps its own descriptors and signal actions.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "cli/process.hpp"

namespace tervik::cli {
namespace {

// Runs `body` in a child; its return value becomes the child's exit status.
template <typename F>
int in_child(F body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int ws = 0;
  waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 100 + WTERMSIG(ws);
}

std::string target_of(int fd) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

TEST(Process, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  int status = in_child([] {
    close(0);
    close(1);
    close(2);
    prepare_process();
    for (int fd = 0; fd <= 2; ++fd) {
      if (target_of(fd) != "/dev/null") return 10 + fd;
      if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) return 20 + fd;
      if (fcntl(fd, F_GETFD) & FD_CLOEXEC) return 30 + fd;  // children inherit them
    }
    // A file opened afterwards must not take over standard output.
    int fd = open("/dev/zero", O_RDONLY);
    return fd > 2 ? 0 : 40;
  });
  EXPECT_EQ(status, 0);
}

TEST(Process, OpenDescriptorsAreLeftAlone) {
  int status = in_child([] {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    dup2(fds[1], 1);
    std::string before = target_of(1);
    close(0);  // only this one is reopened
    prepare_process();
    if (target_of(1) != before) return 2;
    return target_of(0) == "/dev/null" ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

TEST(Process, WritingToABrokenPipeFailsInsteadOfKilling) {
  int status = in_child([] {
    prepare_process();
    int fds[2];
    if (pipe(fds) != 0) return 1;
    close(fds[0]);
    ssize_t n = write(fds[1], "x", 1);
    if (n != -1 || errno != EPIPE) return 2;
    reset_child_signals();
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler == SIG_DFL ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tervik::cli
