// `tervik status` against a running daemon next to `tmux ls` against a
// running tmux server, and `tervik --version` next to `tmux -V`: wall time
// and CPU time of each command, run round-robin (the order alternates from
// round to round), with the medians and their ratios.
//
// It starts the daemon (the tervik binary beside this program's build
// folder, or $TERVIK_BIN) with a temporary data directory and a tmux server
// with one session on a socket of its own; both are stopped at the end.
//
//     build/bench/status_bench [rounds]      # default 200
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int DEFAULT_ROUNDS = 200;
// The goal: `tervik status` takes at most this many times `tmux ls`.
constexpr double STATUS_GOAL = 1.5;

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;  // user and system time of the process
};

// Runs `argv` with standard output and error on /dev/null; its wall and CPU
// time. Exits the bench when the command fails.
Timing run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", args[0], status);
    std::exit(1);
  }
  auto ms = [](timeval t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return {std::chrono::duration<double, std::milli>(end - start).count(), ms(usage.ru_utime) + ms(usage.ru_stime)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Series {
  std::vector<double> wall, cpu;
  void add(Timing t) {
    wall.push_back(t.wall_ms);
    cpu.push_back(t.cpu_ms);
  }
};

// Runs the two commands `rounds` times each, alternating which goes first.
std::pair<Series, Series> compare(const std::vector<std::string>& a, const std::vector<std::string>& b, int rounds) {
  Series sa, sb;
  for (int i = 0; i < 5; ++i) {  // warm-up, not counted
    run(a);
    run(b);
  }
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      sa.add(run(a));
      sb.add(run(b));
    } else {
      sb.add(run(b));
      sa.add(run(a));
    }
  }
  return {sa, sb};
}

void report(const char* name_a, const Series& a, const char* name_b, const Series& b) {
  double wa = median(a.wall), wb = median(b.wall), ca = median(a.cpu), cb = median(b.cpu);
  std::printf("  %-16s wall p50 %6.2f ms  cpu p50 %6.2f ms\n", name_a, wa, ca);
  std::printf("  %-16s wall p50 %6.2f ms  cpu p50 %6.2f ms\n", name_b, wb, cb);
  std::printf("  ratio            wall %.2fx  cpu %.2fx\n", wa / wb, cb > 0 ? ca / cb : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : DEFAULT_ROUNDS;
  if (rounds <= 0) rounds = DEFAULT_ROUNDS;
  fs::path binary = std::getenv("TERVIK_BIN")
                        ? fs::path(std::getenv("TERVIK_BIN"))
                        : fs::weakly_canonical(fs::path(argv[0])).parent_path() / ".." / "cli" / "tervik";
  char tmpl[] = "/tmp/tervik-status-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  ::setenv("TERVIK_HOME", (root / "data").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("TERVIK_CONTROL_PORT", "0", 1);
  ::setenv("TERVIK_PROXY_PORT", "0", 1);
  ::setenv("TERVIK_MODELS_PORT", "0", 1);
  ::setenv("TERVIK_NAME", "bench", 1);
  ::setenv("NO_COLOR", "1", 1);
  std::string socket = (root / "tmux.sock").string();

  std::vector<std::string> status = {binary.string(), "status"};
  std::vector<std::string> tmux_ls = {"tmux", "-S", socket, "ls"};
  run(status);  // starts the daemon
  run({"tmux", "-S", socket, "-f", "/dev/null", "new-session", "-d", "-s", "bench", "sleep 3600"});

  std::printf("%d rounds, round-robin\n", rounds);
  std::printf("tervik status against a running daemon, next to tmux ls (goal: at most %.1fx wall):\n", STATUS_GOAL);
  auto [s, t] = compare(status, tmux_ls, rounds);
  report("tervik status", s, "tmux ls", t);
  std::printf("tervik --version, next to tmux -V:\n");
  auto [v, tv] = compare({binary.string(), "--version"}, {"tmux", "-V"}, rounds);
  report("tervik --version", v, "tmux -V", tv);

  run({binary.string(), "stop"});
  run({"tmux", "-S", socket, "kill-server"});
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
