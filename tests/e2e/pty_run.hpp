// The real command line on a pseudo-terminal of its own, as a user's
// terminal runs it: what it writes is read from the terminal's master side,
// what the test types is written there.
//
//     e2e::PtyRun run(home, {"agent", "attach", "laptop/0badf00d"});
//     ASSERT_TRUE(run.read_until("Esc to cancel\r\n")) << run.out;
//     run.type("y\r");
//     EXPECT_EQ(run.wait(), 0);
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace e2e {

// `tervik` with `args` on a new pseudo-terminal of 100 by 40.
struct PtyRun {
  pid_t pid = -1;
  int master = -1;
  std::string out;

  // With `empty_stdin` standard input is an empty pipe; the pseudo-terminal
  // stays the controlling terminal and takes the output.
  PtyRun(const Home& home, const std::vector<std::string>& args, bool empty_stdin = false) {
    winsize size{40, 100, 0, 0};
    pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
      if (empty_stdin) {
        int p[2];
        if (::pipe(p) != 0) ::_exit(126);
        ::close(p[1]);
        ::dup2(p[0], 0);
      }
      for (auto& [k, v] : home.env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(TERVIK_BINARY)};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(TERVIK_BINARY, argv.data());
      ::_exit(127);
    }
  }
  ~PtyRun() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  // Reads until `text` appears or `limit` passes.
  bool read_until(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return out.find(text) != std::string::npos;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void type(const std::string& bytes) { (void)::write(master, bytes.data(), bytes.size()); }

  // Gives the terminal a new size (the program gets its SIGWINCH).
  void resize(unsigned short rows, unsigned short cols) {
    winsize size{rows, cols, 0, 0};
    ::ioctl(master, TIOCSWINSZ, &size);
  }

  // The exit status, waiting up to `limit` (reading what comes meanwhile, so
  // a program that still writes never blocks on a full terminal).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[4096];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0)
          out.append(buf, static_cast<std::size_t>(n));
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return std::nullopt;
  }
};

// Whether two terminal modes are the same in every flag.
inline bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag;
}

}  // namespace e2e
