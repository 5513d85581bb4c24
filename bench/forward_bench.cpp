// Forward benchmark: one TCP stream of 1 GiB through a tervik forward, next
// to the same stream over plain loopback and through `ssh -L` to a local
// sshd (its default cipher), in one run, interleaved round by round.
//
// A sink on 127.0.0.1 reads each stream to its end, answers with the count
// and closes; a stream's time runs from its first byte until that answer
// and the close arrive, so every byte has been delivered. The tervik paths:
//   - "forward, two daemons": two real daemons of one circle on loopback;
//     the first exposes the sink, the second forwards it, so the bytes cross
//     the peer network (QUIC) between them;
//   - "forward, one daemon": a daemon forwarding its own exposed sink (the
//     splice alone, without the peer network).
// The ssh path runs only where sshd is installed (/usr/sbin/sshd): a
// temporary sshd with its own keys on a free port, and `ssh -N -L`.
//
//     build/bench/forward_bench            # MiB/s per path and the ratios
//     FORWARD_BENCH_MIB=256 build/bench/forward_bench   # a shorter run
//
// The tervik binary is the one this build made.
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
#include "core/services/views.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/peer_fixture.hpp"
#include "tests/services/support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tervik::services::testing::connect_to;
using tervik::services::testing::Listener;
using tervik::services::testing::send_all;

namespace {

constexpr int ROUNDS = 3;
constexpr std::size_t CHUNK = 1 << 20;  // bytes per send

std::uint64_t stream_bytes() {
  const char* mib = std::getenv("FORWARD_BENCH_MIB");
  std::uint64_t n = mib ? std::strtoull(mib, nullptr, 10) : 1024;
  return (n == 0 ? 1024 : n) << 20;
}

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

// `ssh -N -L` through a temporary sshd to the sink.
class SshTunnel {
 public:
  SshTunnel(const fs::path& dir, std::uint16_t sink_port) : sshd_(dir) {
    if (!sshd_.running()) return;
    local_port_ = e2e::free_port();
    auto args = sshd_.ssh_args();
    args.insert(args.end(), {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                             std::to_string(local_port_) + ":127.0.0.1:" + std::to_string(sink_port), "127.0.0.1"});
    ssh_ = bench::spawn(args, dir / "ssh.log");
    if (!bench::wait_for_port(local_port_, 10s)) local_port_ = 0;
  }
  ~SshTunnel() { bench::end_child(ssh_); }
  std::uint16_t port() const { return local_port_; }

 private:
  bench::TempSshd sshd_;
  pid_t ssh_ = -1;
  std::uint16_t local_port_ = 0;
};

std::optional<std::uint16_t> json_forward(e2e::TestDaemon& d, const std::string& target) {
  auto r = d.home.run({"--json", "forward", target});
  if (r.status != 0) {
    std::fprintf(stderr, "forward %s: %s", target.c_str(), r.err.c_str());
    return std::nullopt;
  }
  return tervik::json::from_json<tervik::ForwardView>(r.out).local_port;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  std::uint64_t bytes = stream_bytes();
  Sink sink;

  e2e::TestNetwork net({"owner", "user"});
  net.start_all();
  if (net[0].token.empty() || net[1].token.empty()) {
    std::fprintf(stderr, "the daemons did not start\n");
    return 1;
  }
  if (net[0].home.run({"expose", "sink", std::to_string(sink.port())}).status != 0) return 1;
  auto two = json_forward(net[1], "sink.owner");
  auto one = json_forward(net[0], "sink.self");
  SshTunnel ssh(net[0].home.root() / "ssh", sink.port());

  struct Path {
    const char* name;
    std::uint16_t port;
    std::vector<double> mib_s;
  };
  std::vector<Path> paths = {{"plain loopback", sink.port(), {}}};
  if (ssh.port()) paths.push_back({"ssh -L (default cipher)", ssh.port(), {}});
  if (two) paths.push_back({"forward, two daemons", *two, {}});
  if (one) paths.push_back({"forward, one daemon", *one, {}});

  std::printf("one TCP stream of %llu MiB, %d rounds, interleaved\n",
              static_cast<unsigned long long>(bytes >> 20), ROUNDS);
  if (!ssh.port()) std::printf("(no sshd here: the ssh -L path is left out)\n");
  for (int round = 0; round < ROUNDS; ++round) {
    for (auto& p : paths) {
      auto r = one_stream(p.port, bytes);
      if (r) {
        p.mib_s.push_back(*r);
      } else {
        std::printf("  %s: the stream did not arrive whole\n", p.name);
      }
    }
  }
  for (const auto& p : paths) std::printf("  %-26s %8.0f MiB/s (median)\n", p.name, median(p.mib_s));
  auto find = [&](const char* name) -> std::optional<double> {
    for (const auto& p : paths) {
      if (std::string(p.name) == name && !p.mib_s.empty()) return median(p.mib_s);
    }
    return std::nullopt;
  };
  auto ratio = [&](const char* a, const char* b) {
    auto x = find(a), y = find(b);
    if (x && y && *y > 0) std::printf("  %s / %s: %.2f\n", a, b, *x / *y);
  };
  ratio("forward, two daemons", "ssh -L (default cipher)");
  ratio("forward, two daemons", "plain loopback");
  ratio("forward, one daemon", "plain loopback");
  return 0;
}
