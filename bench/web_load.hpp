// HTTP load for the benchmarks: nginx serving a folder as a plain process
// (its own configuration, pid file and logs in a folder of the caller's,
// never the system service), and one run of the wrk load client with its
// requests per second and latency percentiles.
//
//     bench::Nginx web(dir);                       // dir/www is the site; dir's parents passable
//     std::ofstream(web.site() / "reply") << std::string(1024, 'x');
//     if (!web.start() || !web.serves("/reply")) return 1;   // the reason is on standard error
//     auto r = bench::wrk("http://127.0.0.1:" + std::to_string(web.port()) + "/reply", 10, 5);
//     r->rps; r->p50_us; r->p99_us;
//
// `wrk(..., new_connection = true)` asks for "Connection: close": the server
// closes after every reply and wrk connects again for the next request, so
// each request costs a connection. `tree_cpu_seconds({pid})` is the CPU a
// process and its children have used, for CPU per request.
// scripts/install-bench-deps.sh installs both programs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/temp_sshd.hpp"

extern char** environ;

namespace bench {

// wrk's threads for a run: one per client, at most this many.
inline constexpr int WRK_THREADS_MAX = 4;

class Nginx {
 public:
  explicit Nginx(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "www");
    std::filesystem::create_directories(dir_ / "tmp");
    // The workers run as an unprivileged user: the folder (whose parents
    // the caller keeps passable, as /tmp is) must let them through.
    for (const auto& p : {dir_, dir_ / "www"}) ::chmod(p.c_str(), 0755);
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::filesystem::path site() const { return dir_ / "www"; }
  std::uint16_t port() const { return port_; }

  // Starts nginx on a free port of 127.0.0.1 and waits until it takes
  // connections; false (with the reason on standard error) when it did not.
  bool start() {
    std::uint16_t port = e2e::free_port();
    std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf") << "worker_processes 2;\n"
                                          "daemon off;\n"
                                          "pid "
                                       << d
                                       << "/nginx.pid;\n"
                                          "error_log "
                                       << d
                                       << "/error.log;\n"
                                          "events { worker_connections 4096; }\n"
                                          "http {\n"
                                          "  access_log off;\n"
                                          "  keepalive_requests 100000000;\n"
                                          "  client_body_temp_path "
                                       << d
                                       << "/tmp;\n"
                                          "  proxy_temp_path "
                                       << d
                                       << "/tmp;\n"
                                          "  fastcgi_temp_path "
                                       << d
                                       << "/tmp;\n"
                                          "  uwsgi_temp_path "
                                       << d
                                       << "/tmp;\n"
                                          "  scgi_temp_path "
                                       << d
                                       << "/tmp;\n"
                                          "  server {\n"
                                          "    listen 127.0.0.1:"
                                       << port
                                       << " backlog=4096;\n"
                                          "    root "
                                       << d
                                       << "/www;\n"
                                          "    default_type application/octet-stream;\n"
                                          "  }\n"
                                          "}\n";
    pid_ = spawn({"nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, dir_ / "stderr.log");
    if (!wait_for_port(port, std::chrono::seconds(10))) {
      std::fprintf(stderr, "nginx did not start (scripts/install-bench-deps.sh installs it; see %s/error.log)\n",
                   d.c_str());
      return false;
    }
    port_ = port;
    return true;
  }

  // Whether a GET of `target` is answered 200 (else the status line goes to
  // standard error).
  bool serves(const std::string& target) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string req = "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    if (reply.rfind("HTTP/1.1 200", 0) == 0) return true;
    std::fprintf(stderr, "nginx does not serve %s: %s\n", target.c_str(), reply.substr(0, reply.find('\r')).c_str());
    return false;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

struct WrkResult {
  double requests = 0;  // completed in the run
  double rps = 0;
  double p50_us = 0, p99_us = 0;
  long errors = 0;  // socket errors and non-2xx replies together
};

namespace detail {

inline double wrk_us(const std::string& number, const std::string& unit) {
  double v = std::stod(number);
  if (unit == "ms") return v * 1000;
  if (unit == "s") return v * 1e6;
  return v;  // us
}

}  // namespace detail

// One wrk run of `seconds` with `clients` connections against `url`;
// nothing when wrk could not run (reported on standard error).
inline std::optional<WrkResult> wrk(const std::string& url, int clients, int seconds, bool new_connection = false) {
  int threads = std::min(clients, WRK_THREADS_MAX);
  std::vector<std::string> argv = {"wrk", "--latency", "-t" + std::to_string(threads), "-c" + std::to_string(clients),
                                   "-d" + std::to_string(seconds) + "s"};
  if (new_connection) {
    argv.push_back("-H");
    argv.push_back("Connection: close");
  }
  argv.push_back(url);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "wrk", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    std::fprintf(stderr, "cannot run wrk (scripts/install-bench-deps.sh installs it)\n");
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "wrk failed on %s:\n%s", url.c_str(), text.c_str());
    return std::nullopt;
  }
  WrkResult r;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"((\d+) requests in)"))) r.requests = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s))"))) r.p50_us = detail::wrk_us(m[1], m[2]);
  if (std::regex_search(text, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))"))) r.p99_us = detail::wrk_us(m[1], m[2]);
  if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) r.errors += std::stol(m[1]);
  if (std::regex_search(text, m,
                        std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    for (int i = 1; i <= 4; ++i) r.errors += std::stol(m[i]);
  }
  return r;
}

// CPU seconds (user and system) that the processes `roots` and every live
// descendant of theirs have used.
inline double tree_cpu_seconds(const std::vector<pid_t>& roots) {
  struct Proc {
    pid_t parent = 0;
    double cpu = 0;
  };
  std::map<pid_t, Proc> procs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, skip;
    long parent = 0;
    rest >> state >> parent;
    for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp to cmajflt
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    procs[static_cast<pid_t>(std::stol(name))] = {static_cast<pid_t>(parent),
                                                  (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
  }
  double total = 0;
  for (const auto& [pid, p] : procs) {
    // In the tree when a root is on the way up.
    for (pid_t up = pid; up > 0;) {
      if (std::find(roots.begin(), roots.end(), up) != roots.end()) {
        total += p.cpu;
        break;
      }
      auto it = procs.find(up);
      if (it == procs.end() || it->second.parent == up) break;
      up = it->second.parent;
    }
  }
  return total;
}

}  // namespace bench
