// Forward benchmark: a tervik forward through two daemons next to `ssh -L`
// with AES-128-GCM (the cipher class of the peer transport) to a temporary
// sshd on loopback, in one run, interleaved round by round:
//
//   - bulk: one TCP stream of 1 GiB, also over plain loopback and through a
//     daemon forwarding its own exposed sink (the splice alone). A sink on
//     127.0.0.1 reads each stream to its end, answers with the count and
//     closes; a stream's time runs from its first byte until that answer
//     and the close arrive, so every byte has been delivered;
//   - request/response: wrk over kept-alive connections to nginx serving a
//     1 KiB file, at 1, 10 and 100 clients, directly and through each path;
//   - new connection per request: the same with "Connection: close", so
//     that every request opens a connection through the forward (or a new
//     channel of the one ssh connection).
// The request rows also give the CPU per request of the processes between
// wrk and nginx: both daemons, or the ssh client and sshd.
// The tervik path: two real daemons of one circle on loopback; the first
// exposes the sink and nginx, the second forwards them, so the bytes cross
// the peer network (QUIC) between them. The ssh path runs only where sshd
// is installed (/usr/sbin/sshd): its own keys on a free port, one ssh with
// a `-L` per target and a session on a terminal (`-tt`, as with a shell:
// ssh then sets TCP_NODELAY; `ssh -N` does not, and its small replies stall
// on delayed acknowledgements). Goals: every forward/ssh ratio at least 1.0.
//
//     build/bench/forward_bench                         # the full run
//     FORWARD_BENCH_MIB=256 build/bench/forward_bench   # shorter streams
//     FORWARD_BENCH_SECONDS=2 FORWARD_BENCH_ROUNDS=1 build/bench/forward_bench   # short wrk runs
//     FORWARD_BENCH_SSH_N=1 build/bench/forward_bench   # the anchor as `ssh -N -L`
//
// The tervik binary is the one this build made; scripts/install-bench-deps.sh
// installs wrk, nginx and sshd.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench/temp_sshd.hpp"
#include "bench/web_load.hpp"
#include "core/services/views.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/peer_fixture.hpp"
#include "tests/tunnels/support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tervik::services::testing::connect_to;
using tervik::services::testing::Listener;
using tervik::services::testing::send_all;

namespace {

constexpr int DEFAULT_ROUNDS = 3;
constexpr int DEFAULT_WRK_SECONDS = 5;
constexpr std::size_t CHUNK = 1 << 20;     // bytes per send
constexpr std::size_t REPLY_BYTES = 1024;  // nginx's reply body
constexpr int CLIENT_COUNTS[] = {1, 10, 100};
constexpr double GOAL = 1.0;  // forward / ssh -L, every row
constexpr const char* SSH_CIPHER = "aes128-gcm@openssh.com";

// A positive number from the environment variable `name`, else `fallback`.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  std::uint64_t n = v ? std::strtoull(v, nullptr, 10) : 0;
  return n == 0 ? fallback : n;
}

std::uint64_t stream_bytes() { return env_number("FORWARD_BENCH_MIB", 1024) << 20; }

// Reads every connection to its end, answers with the count of bytes it
// read (8 bytes, little-endian) and closes it.
class Sink {
 public:
  Sink() : thread_([this] { loop(); }) {}
  ~Sink() {
    listener_.close();
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return listener_.port(); }

 private:
  void loop() {
    for (;;) {
      int fd = listener_.accept();
      if (fd < 0) return;
      workers_.emplace_back([fd] {
        std::vector<char> buf(1 << 20);
        std::uint64_t total = 0;
        for (;;) {
          ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          total += static_cast<std::uint64_t>(n);
        }
        try {
          send_all(fd, std::string_view(reinterpret_cast<const char*>(&total), sizeof total));
        } catch (const std::exception&) {
        }
        ::close(fd);
      });
    }
  }
  Listener listener_;
  std::vector<std::thread> workers_;  // touched by the accept thread only, until the join
  std::thread thread_;
};

// Sends `bytes` to 127.0.0.1:`port`, half-closes, waits for the close; MiB/s,
// or nothing when the stream did not arrive whole.
std::optional<double> one_stream(std::uint16_t port, std::uint64_t bytes) {
  int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  std::string chunk(CHUNK, 'x');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  auto start = Clock::now();
  try {
    for (std::uint64_t sent = 0; sent < bytes; sent += CHUNK) {
      send_all(fd, std::string_view(chunk.data(), std::min<std::uint64_t>(CHUNK, bytes - sent)));
    }
  } catch (const std::exception&) {
    ::close(fd);
    return std::nullopt;
  }
  ::shutdown(fd, SHUT_WR);
  std::string count = tervik::services::testing::read_to_end(fd);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  std::uint64_t got = 0;
  if (count.size() != sizeof got) return std::nullopt;
  std::memcpy(&got, count.data(), sizeof got);
  if (got != bytes) return std::nullopt;
  return static_cast<double>(bytes) / (1 << 20) / secs;
}

// One ssh with AES-128-GCM through a temporary sshd and a `-L` per target
// port, holding a session on a terminal open (`-N` instead with
// FORWARD_BENCH_SSH_N set); port(i) is the local end of target i (0: no ssh
// here).
class SshTunnel {
 public:
  SshTunnel(const fs::path& dir, const std::vector<std::uint16_t>& targets) : sshd_(dir) {
    if (!sshd_.running()) return;
    auto args = sshd_.ssh_args();
    // With a session on a terminal, as `ssh -L ... host` with a shell runs,
    // ssh turns Nagle's algorithm off on its connection; `-N` leaves it on,
    // and then small replies wait for delayed acknowledgements (tens of ms).
    bool interactive = std::getenv("FORWARD_BENCH_SSH_N") == nullptr;
    args.insert(args.end(), {interactive ? "-tt" : "-N", "-c", SSH_CIPHER, "-o", "ExitOnForwardFailure=yes"});
    for (std::uint16_t target : targets) {
      local_ports_.push_back(e2e::free_port());
      args.insert(args.end(), {"-L", std::to_string(local_ports_.back()) + ":127.0.0.1:" + std::to_string(target)});
    }
    args.push_back("127.0.0.1");
    if (interactive) args.push_back("sleep 100000");
    ssh_ = bench::spawn(args, dir / "ssh.log");
    for (std::uint16_t port : local_ports_) {
      if (!bench::wait_for_port(port, 10s)) {
        local_ports_.clear();
        break;
      }
    }
  }
  ~SshTunnel() { bench::end_child(ssh_); }
  std::uint16_t port(std::size_t i) const { return i < local_ports_.size() ? local_ports_[i] : 0; }
  // The processes that carry the bytes: the client and the server with its
  // children.
  std::vector<pid_t> pids() const { return {ssh_, sshd_.pid()}; }

 private:
  bench::TempSshd sshd_;
  pid_t ssh_ = -1;
  std::vector<std::uint16_t> local_ports_;
};

std::optional<std::uint16_t> json_forward(e2e::TestDaemon& d, const std::string& target) {
  auto r = d.home.run({"--json", "forward", target});
  if (r.status != 0) {
    std::fprintf(stderr, "forward %s: %s", target.c_str(), r.err.c_str());
    return std::nullopt;
  }
  return tervik::json::from_json<tervik::services::ForwardView>(r.out).local_port;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Bulk streams through every path, interleaved; prints MiB/s and ratios.
void bulk(const std::vector<std::pair<const char*, std::uint16_t>>& ports, int rounds) {
  std::uint64_t bytes = stream_bytes();
  struct Path {
    const char* name;
    std::uint16_t port;
    std::vector<double> mib_s;
  };
  std::vector<Path> paths;
  for (const auto& [name, port] : ports) paths.push_back({name, port, {}});
  std::printf("bulk: one TCP stream of %llu MiB, %d rounds, interleaved\n",
              static_cast<unsigned long long>(bytes >> 20), rounds);
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < paths.size(); ++k) {
      auto& p = paths[(k + static_cast<std::size_t>(round)) % paths.size()];
      auto r = one_stream(p.port, bytes);
      if (r) {
        p.mib_s.push_back(*r);
      } else {
        std::printf("  %s: the stream did not arrive whole\n", p.name);
      }
    }
  }
  for (const auto& p : paths) std::printf("  %-28s %8.0f MiB/s (median)\n", p.name, median(p.mib_s));
  auto find = [&](const std::string& name) -> std::optional<double> {
    for (const auto& p : paths) {
      if (p.name == name && !p.mib_s.empty()) return median(p.mib_s);
    }
    return std::nullopt;
  };
  auto ratio = [&](const char* a, const char* b, bool goal) {
    auto x = find(a), y = find(b);
    if (!x || !y || *y <= 0) return;
    std::printf("  %s / %s: %.2f", a, b, *x / *y);
    if (goal) std::printf("  (goal: at least %.1f: %s)", GOAL, *x / *y >= GOAL ? "met" : "missed");
    std::printf("\n");
  };
  ratio("forward, two daemons", "ssh -L aes128-gcm", true);
  ratio("forward, two daemons", "plain loopback", false);
  ratio("forward, one daemon", "plain loopback", false);
  ratio("ssh -L aes128-gcm", "plain loopback", false);
}

// wrk through every path at each client count, the paths interleaved
// within each round; prints requests/s, latency and the forward/ssh ratio.
struct WebPath {
  const char* name;
  std::uint16_t port;
  std::vector<pid_t> carriers;  // the processes between wrk and nginx (none: nginx directly)
};

void requests(const std::vector<WebPath>& ports, bool new_connection, int rounds, int seconds) {
  std::printf("\n%s, %zu-byte replies from nginx, wrk, %d rounds of %d s, interleaved\n",
              new_connection ? "new connection per request (Connection: close)"
                             : "request/response over kept-alive connections",
              REPLY_BYTES, rounds, seconds);
  std::printf("  %7s  %-22s %12s %9s %9s %11s %7s\n", "clients", "path", "requests/s", "p50 us", "p99 us", "CPU us/req",
              "errors");
  for (int clients : CLIENT_COUNTS) {
    struct Row {
      std::vector<double> rps, p50, p99, cpu_us;
      long errors = 0;
    };
    std::vector<Row> rows(ports.size());
    std::vector<double> ratios;  // forward / ssh within each round
    for (int round = 0; round < rounds; ++round) {
      std::vector<double> this_round(ports.size(), 0);
      for (std::size_t k = 0; k < ports.size(); ++k) {
        std::size_t i = (k + static_cast<std::size_t>(round)) % ports.size();
        std::string url = "http://127.0.0.1:" + std::to_string(ports[i].port) + "/reply";
        double cpu0 = bench::tree_cpu_seconds(ports[i].carriers);
        auto r = bench::wrk(url, clients, seconds, new_connection);
        if (!r) continue;
        double cpu = bench::tree_cpu_seconds(ports[i].carriers) - cpu0;
        if (r->requests > 0) rows[i].cpu_us.push_back(cpu * 1e6 / r->requests);
        rows[i].rps.push_back(r->rps);
        rows[i].p50.push_back(r->p50_us);
        rows[i].p99.push_back(r->p99_us);
        rows[i].errors += r->errors;
        this_round[i] = r->rps;
      }
      if (ports.size() > 2 && this_round[1] > 0) ratios.push_back(this_round[2] / this_round[1]);
    }
    for (std::size_t i = 0; i < ports.size(); ++i) {
      std::string cpu = ports[i].carriers.empty() ? "-" : std::to_string(static_cast<long>(median(rows[i].cpu_us)));
      std::printf("  %7s  %-22s %12.0f %9.1f %9.1f %11s %7ld\n", i == 0 ? std::to_string(clients).c_str() : "",
                  ports[i].name, median(rows[i].rps), median(rows[i].p50), median(rows[i].p99), cpu.c_str(),
                  rows[i].errors);
    }
    if (!ratios.empty()) {
      double r = median(ratios);
      std::printf("  %7s  forward / ssh -L: %.2f requests/s  (goal: at least %.1f: %s)\n", "", r, GOAL,
                  r >= GOAL ? "met" : "missed");
    }
  }
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  int rounds = static_cast<int>(env_number("FORWARD_BENCH_ROUNDS", DEFAULT_ROUNDS));
  int seconds = static_cast<int>(env_number("FORWARD_BENCH_SECONDS", DEFAULT_WRK_SECONDS));
  Sink sink;
  char tmpl[] = "/tmp/tervik-forward-bench-XXXXXX";
  fs::path scratch = ::mkdtemp(tmpl);
  ::chmod(scratch.c_str(), 0755);  // nginx's workers pass through it
  std::optional<bench::Nginx> web(std::in_place, scratch / "nginx");
  std::ofstream(web->site() / "reply", std::ios::binary) << std::string(REPLY_BYTES, 'x');
  if (!web->start() || !web->serves("/reply")) web.reset();

  e2e::TestNetwork net({"owner", "user"});
  net.start_all();
  if (net[0].token.empty() || net[1].token.empty()) {
    std::fprintf(stderr, "the daemons did not start\n");
    return 1;
  }
  if (net[0].home.run({"expose", "sink", std::to_string(sink.port())}).status != 0) return 1;
  if (web && net[0].home.run({"expose", "web", std::to_string(web->port())}).status != 0) return 1;
  auto two = json_forward(net[1], "sink.owner");
  auto one = json_forward(net[0], "sink.self");
  auto web_two = web ? json_forward(net[1], "web.owner") : std::nullopt;
  std::vector<std::uint16_t> targets = {sink.port()};
  if (web) targets.push_back(web->port());
  SshTunnel ssh(scratch / "ssh", targets);
  if (!ssh.port(0)) std::printf("(no sshd here: the ssh -L path is left out)\n");

  std::vector<std::pair<const char*, std::uint16_t>> bulk_paths = {{"plain loopback", sink.port()}};
  if (ssh.port(0)) bulk_paths.push_back({"ssh -L aes128-gcm", ssh.port(0)});
  if (two) bulk_paths.push_back({"forward, two daemons", *two});
  if (one) bulk_paths.push_back({"forward, one daemon", *one});
  bulk(bulk_paths, rounds);

  if (!web) {
    std::printf("\n(no nginx here: the request rows are left out)\n");
  } else if (!web_two || !ssh.port(1)) {
    std::printf("\n(the request rows need both the forward and ssh -L: left out)\n");
  } else {
    // The order matters to requests(): direct, ssh, forward.
    std::vector<WebPath> web_paths = {{"nginx directly", web->port(), {}},
                                      {"ssh -L aes128-gcm", ssh.port(1), ssh.pids()},
                                      {"forward, two daemons", *web_two, {net[0].daemon->pid(), net[1].daemon->pid()}}};
    requests(web_paths, false, rounds, seconds);
    requests(web_paths, true, rounds, seconds);
  }
  web.reset();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
