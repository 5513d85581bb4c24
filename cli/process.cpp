#include "cli/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tervik::cli {

namespace {

void ensure_open(int fd) {
  if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  int opened = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (opened < 0) return;  // nothing better to do: writes to fd will fail with EBADF
  if (opened != fd) {
    dup2(opened, fd);  // dup2 clears close-on-exec on the new descriptor
    close(opened);
  } else {
    fcntl(fd, F_SETFD, 0);  // standard descriptors are inherited by children
  }
}

}  // namespace

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) ensure_open(fd);
  std::signal(SIGPIPE, SIG_IGN);
}

void reset_child_signals() noexcept { std::signal(SIGPIPE, SIG_DFL); }

void exit_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tervik::cli
