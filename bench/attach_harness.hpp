// The keystroke-to-echo harness of the attach benchmarks: programs on
// pseudo-terminals of their own, typed into one keystroke at a time, each
// keystroke timed until its byte comes back on the typing terminal.
//
//     std::vector<std::unique_ptr<Terminal>> t;
//     t.push_back(std::make_unique<Terminal>("bare pty", std::vector<std::string>{"sh", "-c", BARE_ECHO}));
//     t.push_back(std::make_unique<Terminal>("attach", std::vector<std::string>{tervik, "agent", "attach", id}, env));
//     settle(t);
//     auto us = keystroke_rounds(t, 1000);   // us[i]: terminal i's latencies (microseconds)
//     print_latencies(t, us);
//
// Keystrokes go round-robin, one at a time with KEYSTROKE_GAP between them,
// the order turning from round to round, so that every path sees the same
// machine at the same moments.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// The pause after each keystroke.
inline constexpr std::chrono::milliseconds KEYSTROKE_GAP{2};
// How long one keystroke may take to come back before the run fails.
inline constexpr std::chrono::milliseconds ECHO_LIMIT{2000};
// The echoing program of every path: raw, without the terminal's own echo.
inline constexpr const char* BARE_ECHO = "stty raw -echo; exec cat";
inline constexpr const char* ECHO_PROGRAM = "#!/bin/sh\nstty raw -echo\nexec cat\n";

struct Stats {
  double p50 = 0, p99 = 0, mean = 0;
};

inline Stats stats(std::vector<double> values) {
  Stats s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.p50 = values[values.size() / 2];
  s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  for (double v : values) s.mean += v;
  s.mean /= static_cast<double>(values.size());
  return s;
}

// `bytes` without terminal control sequences (ESC [ ... final byte, and
// two-byte escapes), so that a redraw's own letters are not taken for an echo.
inline std::string strip_controls(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\x1b') {
      out.push_back(bytes[i]);
      continue;
    }
    if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
      i += 2;
      while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e)) ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// A program on a pseudo-terminal of its own (80 by 24) that the bench types
// into; `env` is added to this process's environment for it.
class Terminal {
 public:
  Terminal(std::string name, const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {})
      : name_(std::move(name)) {
    winsize size{24, 80, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::setenv("TERM", "xterm-256color", 1);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& name() const { return name_; }

  // Reads what comes within `quiet` of quiet.
  void drain(std::chrono::milliseconds quiet) {
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0 && ::read(master_, buf, sizeof buf) > 0) {
    }
  }

  // Types `key` and waits for it to come back; microseconds, or a negative
  // value when it did not within ECHO_LIMIT.
  double keystroke(char key) {
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    std::string seen;
    auto t0 = Clock::now();
    if (::write(master_, &key, 1) != 1) return -1;
    while (strip_controls(seen).find(key) == std::string::npos) {
      if (::poll(&p, 1, static_cast<int>(ECHO_LIMIT.count())) <= 0) return -1;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return -1;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }

 private:
  std::string name_;
  int master_ = -1;
  pid_t pid_ = -1;
};

using Terminals = std::vector<std::unique_ptr<Terminal>>;

// Lets every program settle into raw mode and drops what they printed.
inline void settle(Terminals& terminals, std::chrono::milliseconds wait = std::chrono::milliseconds(700)) {
  std::this_thread::sleep_for(wait);
  for (auto& t : terminals) t->drain(std::chrono::milliseconds(100));
}

// `keystrokes` rounds of one keystroke per terminal (see the header); the
// latencies per terminal in microseconds, or nothing when one did not come
// back (reported on standard error).
inline std::optional<std::vector<std::vector<double>>> keystroke_rounds(Terminals& terminals, int keystrokes) {
  const std::string keys = "abcdefgijknopqrstuvwxyz";
  std::vector<std::vector<double>> us(terminals.size());
  for (int i = 0; i < keystrokes; ++i) {
    char key = keys[static_cast<std::size_t>(i) % keys.size()];
    for (std::size_t k = 0; k < terminals.size(); ++k) {
      std::size_t t = (k + static_cast<std::size_t>(i)) % terminals.size();
      double v = terminals[t]->keystroke(key);
      if (v < 0) {
        std::fprintf(stderr, "no echo through %s at keystroke %d\n", terminals[t]->name().c_str(), i);
        return std::nullopt;
      }
      us[t].push_back(v);
      std::this_thread::sleep_for(KEYSTROKE_GAP);
    }
  }
  return us;
}

// Prints one line of figures per terminal; their stats.
inline std::vector<Stats> print_latencies(const Terminals& terminals, const std::vector<std::vector<double>>& us,
                                          int keystrokes) {
  std::printf("keystroke to echo, %d keystrokes each, round-robin, %lld ms apart (microseconds):\n", keystrokes,
              static_cast<long long>(KEYSTROKE_GAP.count()));
  std::vector<Stats> s;
  for (std::size_t t = 0; t < terminals.size(); ++t) {
    s.push_back(stats(us[t]));
    std::printf("  %-16s p50 %7.1f  p99 %7.1f  mean %7.1f\n", terminals[t]->name().c_str(), s[t].p50, s[t].p99,
                s[t].mean);
  }
  return s;
}

}  // namespace bench
