// A real tervik daemon for the benchmarks: the binary beside the bench's
// build folder (or $TERVIK_BIN), started as a child process with its log in
// a file, and its control port and token read from its control.json.
//
//     fs::path binary = bench::tervik_binary(argv[0]);
//     ::setenv("TERVIK_HOME", data.c_str(), 1);      // and the rest of its settings
//     auto daemon = bench::start_daemon(binary, root / "daemon.log", data);
//     if (!daemon) return 1;                         // the reason is on standard error
//     ... daemon->port, daemon->token, daemon->pid ...
//
// The daemon takes this process's environment, so set its variables first.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace bench {

// How long the daemon may take to write its control.json.
inline constexpr std::chrono::milliseconds DAEMON_START_LIMIT{10000};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// $TERVIK_BIN, or the tervik binary of the build folder that holds the
// bench program `argv0`.
inline std::filesystem::path tervik_binary(const char* argv0) {
  namespace fs = std::filesystem;
  if (const char* bin = std::getenv("TERVIK_BIN")) return fs::path(bin);
  return fs::weakly_canonical(fs::path(argv0)).parent_path() / ".." / "cli" / "tervik";
}

struct Daemon {
  pid_t pid = -1;
  std::uint16_t port = 0;  // its control port on loopback
  std::string token;       // its control token
};

// Starts `binary daemon` with standard output and error in `log` and waits
// for the control.json of the data folder `data`; nothing (the reason on
// standard error, the child killed) when it did not come.
inline std::optional<Daemon> start_daemon(const std::filesystem::path& binary, const std::filesystem::path& log,
                                          const std::filesystem::path& data) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(binary.c_str(), binary.c_str(), "daemon", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  constexpr auto poll_every = std::chrono::milliseconds(50);
  std::string info;
  for (auto waited = std::chrono::milliseconds(0); waited < DAEMON_START_LIMIT && info.empty(); waited += poll_every) {
    std::this_thread::sleep_for(poll_every);
    info = slurp(data / "control.json");
  }
  std::smatch port_m, token_m;
  if (!std::regex_search(info, port_m, std::regex(R"re("port": (\d+))re")) ||
      !std::regex_search(info, token_m, std::regex(R"re("token": "([0-9a-f]+)")re"))) {
    std::fprintf(stderr, "the daemon did not start (%s)\n", binary.c_str());
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return std::nullopt;
  }
  return Daemon{pid, static_cast<std::uint16_t>(std::stoi(port_m[1])), token_m[1]};
}

}  // namespace bench
