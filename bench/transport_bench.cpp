// Loopback throughput of the peer transport next to TLS 1.3 over TCP
// (OpenSSL) and plain TCP: one stream of N MiB each, with MiB/s and CPU
// seconds per GiB (both ends live in this process), the same stream relayed
// (through a relay server in this process, and through a real tervik-relay
// process on loopback, whose own CPU is counted apart) next to the direct
// one, the one-byte request/echo on an open stream next to plain TCP, plus
// the QUIC handshake time.
//
// The cases run interleaved, round-robin, for several rounds; the figures are
// medians over the rounds and the ratios are taken within each round (so a
// load change on a shared machine hits both sides of a ratio alike). Both
// protocols use AES-128-GCM and are written in 1 MiB writes; TLS records are
// coalesced into large socket writes and read with read-ahead, its best shape.
//
//     build/bench/transport_bench [MiB [rounds]]     # default 512 MiB, 5 rounds
//     build/bench/transport_bench 64 1               # a quick run
//     build/bench/transport_bench MiB quic1452       # one QUIC run (profiling)
//     build/bench/transport_bench MiB handshake      # the handshake figure only
//     build/bench/transport_bench 0 echo             # one-byte echo latency, QUIC next to TCP
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/net/transport/relay_server.hpp"
#include "core/net/transport/transport.hpp"
#include "net/nat_lab.hpp"
#include "core/util/runtime.hpp"

namespace asio = boost::asio;
using namespace tervik;
using namespace tervik::transport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t WRITE_SIZE = 1 << 20;                  // bytes per write call
constexpr int HANDSHAKES = 50;                               // connections timed for the handshake figure
constexpr int TLS_SOCKET_BUFFER = 256 * 1024;                // bytes, TLS records coalesced per socket write
constexpr const char* TLS_SUITE = "TLS_AES_128_GCM_SHA256";  // what QUIC negotiates

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

struct Result {
  double seconds = 0;
  double cpu = 0;
  double busiest_thread_cpu = 0;  // QUIC: CPU seconds of the busier endpoint thread
  double relay_cpu = 0;           // through tervik-relay: the relay process's CPU seconds
};

// CPU seconds (user and system) of process `pid`.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) rest >> skip;  // state to cmajflt
  double ut = 0, st = 0;
  rest >> ut >> st;
  return (ut + st) / double(sysconf(_SC_CLK_TCK));
}

// A tervik-relay process on free loopback ports, for the relayed stream
// through a real relay; stopped with the object. `mode()` is how the
// endpoints name it; nothing when it did not start (the reason on standard
// error).
class RelayProcess {
 public:
  RelayProcess() {
    char tmpl[] = "/tmp/tervik-transport-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::string key = dir_ + "/relay.key";
      // Every endpoint of the bench registers from 127.0.0.1.
      ::execl(TERVIK_RELAY_BINARY, TERVIK_RELAY_BINARY, "--key", key.c_str(), "--listen", "127.0.0.1", "--port", "0",
              "--http-port", "0", "--registrations-per-minute", "100000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // "tervik-relay {key} quic {address} http {address}"
    std::string line;
    char c;
    while (line.size() < 1024 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    auto quic = line.find(" quic ");
    auto colon = quic == std::string::npos ? std::string::npos : line.find(':', quic);
    if (colon == std::string::npos) {
      std::fprintf(stderr, "tervik-relay did not start (%s)\n", line.c_str());
      return;
    }
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
  }
  ~RelayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  std::optional<RelayMode> mode() const {
    if (port_ == 0) return std::nullopt;
    return RelayMode{RelayMode::Kind::custom, "http://127.0.0.1", port_};
  }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// CPU seconds of every thread of this process named `name`, by thread id.
std::map<int, double> thread_cpu(const std::string& name) {
  std::map<int, double> out;
  static const double tick = double(sysconf(_SC_CLK_TCK));
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double ut = 0, st = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) ut = std::atof(field.c_str());
      if (i == 15) st = std::atof(field.c_str());
    }
    out[std::atoi(e->d_name)] = (ut + st) / tick;
  }
  closedir(dir);
  return out;
}

double busiest_since(const std::map<int, double>& before) {
  double best = 0;
  for (auto& [tid, cpu] : thread_cpu("tervik-quic")) {
    auto it = before.find(tid);
    best = std::max(best, cpu - (it == before.end() ? 0.0 : it->second));
  }
  return best;
}

void report(const char* name, std::uint64_t bytes, const Result& r) {
  double mib = bytes / double(1 << 20);
  double gib = bytes / double(1 << 30);
  std::printf("%-34s %8.2f s %9.1f MiB/s %8.2f CPU s/GiB (busiest endpoint thread %.2f)\n", name, r.seconds,
              mib / r.seconds, r.cpu / gib, r.busiest_thread_cpu / gib);
  std::fflush(stdout);
}

template <typename F>
Result measure(F body) {
  double c0 = cpu_seconds();
  auto t0 = Clock::now();
  body();
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = cpu_seconds() - c0;
  return r;
}

// --- QUIC through our endpoint ---

EndpointOptions options(std::size_t loopback_payload) {
  EndpointOptions o;
  o.secret_key = generate_secret_key();
  o.alpns = {"tervik/peer/1"};
  o.bind = SocketAddress::parse("127.0.0.1:0");
  o.loopback_udp_payload = loopback_payload;
  return o;
}

// Through a relay when `relayed`: `external` (with the relay's process
// `relay_pid`), else a relay server of its own in this process.
Result quic_transfer(std::uint64_t total, std::size_t loopback_payload, EndpointStats* stats, bool relayed = false,
                     std::optional<RelayMode> external = std::nullopt, pid_t relay_pid = -1) {
  // Each side has a runtime of its own, as two daemons would.
  unsigned workers = std::getenv("BENCH_WORKERS") ? std::atoi(std::getenv("BENCH_WORKERS")) : 2;
  Runtime server_rt(workers, 1);
  Runtime rt(workers, 1);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> done{false};
  // Through a relay: one on loopback, and both ends kept on it.
  std::shared_ptr<RelayServer> relay;
  Runtime relay_rt(1, 1);
  RelayMode mode;
  if (external) {
    mode = *external;
  } else if (relayed) {
    RelayServerOptions ro;
    ro.secret_key = generate_secret_key();
    ro.quic_bind = SocketAddress::parse("127.0.0.1:0");
    relay = asio::co_spawn(relay_rt.executor(), RelayServer::start(ro), asio::use_future).get();
    mode = RelayMode{RelayMode::Kind::custom, "http://127.0.0.1", relay->quic_address().port()};
  }
  auto with_relay = [&](EndpointOptions o) {
    if (relayed) {
      o.relay = mode;
      o.test_relay_only = true;
    }
    return o;
  };
  auto server_opts = with_relay(options(loopback_payload));
  auto server = asio::co_spawn(server_rt.executor(), Endpoint::bind(server_opts), asio::use_future).get();
  auto sink = [&]() -> boost::asio::awaitable<void> {
    auto in = co_await server.accept();
    Connection conn = co_await in->accept();
    auto s = co_await conn.accept_bi();
    std::vector<std::uint8_t> buf(WRITE_SIZE);
    for (;;) {
      std::size_t n = co_await s.recv.read_some(buf);
      if (n == 0) break;
      received += n;
    }
    done = true;
    co_await conn.closed();
  };
  asio::co_spawn(server_rt.executor(), sink(), asio::detached);
  auto fut = asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<Result> {
        auto client_opts = with_relay(options(loopback_payload));
        auto client = co_await Endpoint::bind(client_opts);
        auto ex = co_await asio::this_coro::executor;
        DialAddress addr{server.id(), {server.bound_address()}, {}};
        if (relayed) {
          co_await server.wait_online(std::chrono::seconds(10));
          co_await client.wait_online(std::chrono::seconds(10));
          addr.direct.clear();
          addr.relays = {mode.url};
        }
        Connection conn = co_await client.connect(addr, "tervik/peer/1");
        std::vector<std::uint8_t> data(WRITE_SIZE, 0x5a);
        double c0 = cpu_seconds();
        double relay0 = relay_pid > 0 ? process_cpu(relay_pid) : 0;
        auto threads0 = thread_cpu("tervik-quic");
        auto t0 = Clock::now();
        auto s = co_await conn.open_bi();
        for (std::uint64_t off = 0; off < total; off += WRITE_SIZE) {
          co_await s.send.write_all(std::span(data).first(std::min<std::uint64_t>(WRITE_SIZE, total - off)));
        }
        co_await s.send.finish();
        while (!done) {
          asio::steady_timer t(ex, std::chrono::microseconds(200));
          co_await t.async_wait(asio::use_awaitable);
        }
        Result r;
        r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        r.cpu = cpu_seconds() - c0;
        r.busiest_thread_cpu = busiest_since(threads0);
        if (relay_pid > 0) r.relay_cpu = process_cpu(relay_pid) - relay0;
        if (received != total)
          std::fprintf(stderr, "quic: received %llu of %llu\n", (unsigned long long)received.load(),
                       (unsigned long long)total);
        if (stats) {
          *stats = client.stats();
          auto ss = server.stats();
          stats->datagrams_received = ss.datagrams_received;
          stats->recv_calls = ss.recv_calls;
        }
        conn.close(0, "bye");
        co_await client.close();
        co_return r;
      },
      asio::use_future);
  Result r = fut.get();
  asio::co_spawn(server_rt.executor(), server.close(), asio::use_future).get();
  if (relay) {
    if (std::getenv("BENCH_VERBOSE")) {
      auto st = relay->stats();
      std::fprintf(stderr, "relay: %llu packets passed on, %llu dropped\n", (unsigned long long)st.relayed_packets,
                   (unsigned long long)st.dropped_packets);
    }
    asio::co_spawn(relay_rt.executor(), relay->close(), asio::use_future).get();
  }
  return r;
}

// Behind two NATs (the tests' namespace lab): from the first dial, the time
// until requests work through the relay, and then until a direct path is in
// use. Nothing when the lab cannot be made here.
struct PunchTiming {
  double relay_ms = 0;
  double direct_after_ms = 0;
};
std::optional<std::vector<PunchTiming>> nat_punch_timings(int runs, std::string& why) {
  using tervik::transport::testing::LabProcess;
  using tervik::transport::testing::NatLab;
  if (auto no = NatLab::unavailable()) {
    why = *no;
    return std::nullopt;
  }
  std::vector<PunchTiming> out;
  for (int i = 0; i < runs; ++i) {
    NatLab lab({});
    auto key = (lab.dir() / "relay.key").string();
    auto relay = lab.spawn(NatLab::Host::relay, {TERVIK_RELAY_BINARY, "--key", key, "--listen", NatLab::RELAY_IP,
                                                 "--port", "7842", "--http-port", "8080"});
    if (!relay.wait_line("tervik-relay ", std::chrono::seconds(20))) {
      why = "the relay did not start: " + relay.err();
      return std::nullopt;
    }
    auto server = lab.spawn(NatLab::Host::b, {TERVIK_NET_TESTS, "--gtest_filter=NatPeer.Run"}, {{"TVK_ROLE", "serve"}});
    auto line = server.wait_line("key ", std::chrono::seconds(40));
    if (!line) {
      why = "the lab peer did not start: " + server.err();
      return std::nullopt;
    }
    auto dialer = lab.spawn(NatLab::Host::a, {TERVIK_NET_TESTS, "--gtest_filter=NatPeer.Run"},
                            {{"TVK_ROLE", "dial"}, {"TVK_PEER", line->substr(4, 64)}, {"TVK_SECONDS", "2"}});
    if (!dialer.wait_line("done ", std::chrono::seconds(60))) continue;
    long connected = -1, direct = -1;
    std::istringstream in(dialer.out());
    for (std::string l; std::getline(in, l);) {
      std::sscanf(l.c_str(), "connected %ld", &connected);
      std::sscanf(l.c_str(), "direct %ld", &direct);
    }
    if (connected < 0 || direct < 0) continue;
    out.push_back({double(connected), double(direct - connected)});
  }
  return out;
}

// Mean time of a dial, and of a dial plus one one-byte request and reply
// on a new stream (what a first peer request costs).
std::pair<double, double> quic_handshake_ms() {
  Runtime rt(4, 1);
  auto fut = asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<std::pair<double, double>> {
        auto server_opts = options(16 * 1024);
        auto client_opts = options(16 * 1024);
        auto server = co_await Endpoint::bind(server_opts);
        auto client = co_await Endpoint::bind(client_opts);
        auto ex = co_await asio::this_coro::executor;
        auto serve = [](Connection c) -> boost::asio::awaitable<void> {
          try {
            auto s = co_await c.accept_bi();
            auto req = co_await s.recv.read_to_end(16);
            co_await s.send.write_all(req);
            co_await s.send.finish();
            co_await c.closed();
          } catch (const std::exception&) {
          }
        };
        auto acceptor = [&]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto in = co_await server.accept();
            if (!in) co_return;
            try {
              Connection c = co_await in->accept();
              asio::co_spawn(ex, serve(std::move(c)), asio::detached);
            } catch (const std::exception&) {
            }
          }
        };
        asio::co_spawn(ex, acceptor(), asio::detached);
        DialAddress addr{server.id(), {server.bound_address()}, {}};
        double dial = 0, first_reply = 0;
        for (int i = 0; i < HANDSHAKES; ++i) {
          auto t0 = Clock::now();
          Connection conn = co_await client.connect(addr, "tervik/peer/1");
          dial += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          auto s = co_await conn.open_bi();
          co_await s.send.write_all(std::string_view("?"));
          co_await s.send.finish();
          auto reply = co_await s.recv.read_to_end(16);
          first_reply += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          conn.close(0, "bye");
        }
        co_await client.close();
        co_await server.close();
        std::pair<double, double> result(dial / HANDSHAKES, first_reply / HANDSHAKES);
        co_return result;
      },
      asio::use_future);
  return fut.get();
}

// Median microseconds of a one-byte request and its echo on one open
// stream, as two daemons (each with a runtime of `workers` threads) see it.
// With `in_place`, both loops run on the thread of their connection (as a
// tunnel or an attach does), without a hop per call.
double quic_echo_us(int rounds, unsigned workers, bool in_place = false) {
  Runtime server_rt(workers, 1);
  Runtime rt(workers, 1);
  auto server = asio::co_spawn(server_rt.executor(), Endpoint::bind(options(0)), asio::use_future).get();
  auto echo = [&]() -> boost::asio::awaitable<void> {
    auto in = co_await server.accept();
    Connection conn = co_await in->accept();
    auto s = co_await conn.accept_bi();
    auto loop = [&s]() -> boost::asio::awaitable<void> {
      std::uint8_t b[1];
      while (co_await s.recv.read_some(b) == 1) co_await s.send.write_all(std::span<const std::uint8_t>(b, 1));
      co_await s.send.finish();
    };
    if (in_place) {
      auto ended = asio::co_spawn(conn.executor(), loop, asio::use_future);
      co_await conn.closed();
      ended.wait();
    } else {
      co_await loop();
      co_await conn.closed();
    }
  };
  asio::co_spawn(server_rt.executor(), echo(), asio::detached);
  auto fut = asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<double> {
        auto client = co_await Endpoint::bind(options(0));
        DialAddress addr{server.id(), {server.bound_address()}, {}};
        Connection conn = co_await client.connect(addr, "tervik/peer/1");
        auto s = co_await conn.open_bi();
        std::vector<double> us;
        auto loop = [&]() -> boost::asio::awaitable<void> {
          std::uint8_t b[1] = {'?'};
          for (int i = 0; i < rounds + 20; ++i) {
            auto t0 = Clock::now();
            co_await s.send.write_all(std::span<const std::uint8_t>(b, 1));
            if (co_await s.recv.read_some(b) != 1) break;
            if (i >= 20) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          }
          co_await s.send.finish();
        };
        if (in_place) {
          asio::co_spawn(conn.executor(), loop, asio::use_future).get();
        } else {
          co_await loop();
        }
        conn.close(0, "bye");
        co_await client.close();
        std::sort(us.begin(), us.end());
        co_return us.empty() ? 0.0 : us[us.size() / 2];
      },
      asio::use_future);
  double r = fut.get();
  asio::co_spawn(server_rt.executor(), server.close(), asio::use_future).get();
  return r;
}

// --- TCP and TLS over TCP (blocking sockets, one thread per side) ---

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Result tcp_transfer(std::uint64_t total) {
  std::uint16_t port = 0;
  int lfd = listen_loopback(port);
  std::thread server([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    std::vector<char> buf(WRITE_SIZE);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  });
  Result r = measure([&] {
    int fd = connect_loopback(port);
    std::vector<char> data(WRITE_SIZE, 0x5a);
    for (std::uint64_t off = 0; off < total;) {
      ssize_t n = ::write(fd, data.data(), std::min<std::uint64_t>(WRITE_SIZE, total - off));
      if (n <= 0) break;
      off += n;
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    ::close(fd);
    server.join();
  });
  ::close(lfd);
  return r;
}

// The same one-byte echo over plain TCP, a blocking thread per side.
double tcp_echo_us(int rounds) {
  std::uint16_t port = 0;
  int lfd = listen_loopback(port);
  std::thread server([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char c;
    while (::read(fd, &c, 1) == 1 && ::write(fd, &c, 1) == 1) {
    }
    ::close(fd);
  });
  int fd = connect_loopback(port);
  std::vector<double> us;
  char c = '?';
  for (int i = 0; i < rounds + 20; ++i) {
    auto t0 = Clock::now();
    if (::write(fd, &c, 1) != 1 || ::read(fd, &c, 1) != 1) break;
    if (i >= 20) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  server.join();
  ::close(lfd);
  std::sort(us.begin(), us.end());
  return us.empty() ? 0.0 : us[us.size() / 2];
}

// A throwaway Ed25519 certificate for the TLS server.
void make_cert(EVP_PKEY*& key, X509*& cert) {
  key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, nullptr);
}

Result tls_transfer(std::uint64_t total) {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  make_cert(key, cert);
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(sctx, TLS_SUITE);
  SSL_CTX_use_certificate(sctx, cert);
  SSL_CTX_use_PrivateKey(sctx, key);
  SSL_CTX_set_read_ahead(sctx, 1);
  SSL_CTX_set_default_read_buffer_len(sctx, TLS_SOCKET_BUFFER);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(cctx, TLS_SUITE);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);
  std::uint16_t port = 0;
  int lfd = listen_loopback(port);
  std::thread server([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) ERR_print_errors_fp(stderr);
    std::vector<char> buf(WRITE_SIZE);
    while (SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0) {
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  });
  Result r = measure([&] {
    int fd = connect_loopback(port);
    SSL* ssl = SSL_new(cctx);
    // Records go through a buffer so that one socket write carries many.
    BIO* sock = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* buffered = BIO_new(BIO_f_buffer());
    BIO_set_write_buffer_size(buffered, TLS_SOCKET_BUFFER);
    BIO_push(buffered, sock);
    BIO_up_ref(sock);
    SSL_set_bio(ssl, sock, buffered);
    if (SSL_connect(ssl) != 1) ERR_print_errors_fp(stderr);
    static bool told = false;
    if (!told) {
      told = true;
      std::printf("TLS cipher suite: %s\n", SSL_get_cipher_name(ssl));
    }
    std::vector<char> data(WRITE_SIZE, 0x5a);
    for (std::uint64_t off = 0; off < total;) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::uint64_t>(WRITE_SIZE, total - off)));
      if (n <= 0) break;
      BIO_flush(buffered);
      off += n;
    }
    SSL_shutdown(ssl);
    BIO_flush(buffered);
    char c;
    while (SSL_read(ssl, &c, 1) > 0) {
    }
    SSL_free(ssl);
    ::close(fd);
    server.join();
  });
  ::close(lfd);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  return r;
}

// One case of the round-robin: a name and a run.
struct Case {
  const char* name;
  std::function<Result()> run;
  std::vector<Result> results;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  std::uint64_t total = mib << 20;
  std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "handshake") {
    auto [dial, first] = quic_handshake_ms();
    std::printf("dial %.2f ms, dial + first request/reply %.2f ms\n", dial, first);
    return 0;
  }
  if (mode == "echo") {
    // The one-byte request/echo figure only: QUIC (two runtimes of 2 and of
    // 1 thread) next to TCP, interleaved.
    const int ROUNDS = 2000;  // echoes timed per run
    std::vector<double> q2, q1, qt, t, ratio;
    for (int r = 0; r < 5; ++r) {
      q2.push_back(quic_echo_us(ROUNDS, 2));
      q1.push_back(quic_echo_us(ROUNDS, 1));
      qt.push_back(quic_echo_us(ROUNDS, 2, true));
      t.push_back(tcp_echo_us(ROUNDS));
      if (t.back() > 0) ratio.push_back(qt.back() / t.back());
    }
    std::printf(
        "one-byte echo on an open stream, median of %d, median of 5 rounds: QUIC %.0f us (2 workers), "
        "%.0f us (1 worker), %.0f us (on the connection's thread), TCP %.0f us; "
        "on the connection's thread / TCP %.2f (goal <= 3)\n",
        ROUNDS, median(q2), median(q1), median(qt), median(t), median(ratio));
    return 0;
  }
  if (mode == "quic1452") {
    // Profiling aid: only the standard-size QUIC run.
    EndpointStats st{};
    report("QUIC (tervik, 1452-byte datagrams)", total, quic_transfer(total, 0, &st));
    return 0;
  }
  if (mode == "relay") {
    // Profiling aid: only the run through the relay.
    report("QUIC through a relay (1452-byte)", total, quic_transfer(total, 0, nullptr, true));
    return 0;
  }
  int rounds = mode.empty() ? 5 : std::max(1, std::atoi(mode.c_str()));
  std::printf("one stream of %llu MiB over loopback, %d interleaved rounds\n", (unsigned long long)mib, rounds);
  EndpointStats big{}, std_stats{};
  std::vector<Case> cases = {
      {"QUIC (tervik, 1452-byte datagrams)", [&] { return quic_transfer(total, 0, &std_stats); }, {}},
      {"TLS 1.3 over TCP (OpenSSL)", [&] { return tls_transfer(total); }, {}},
      {"QUIC (tervik, 16 KiB datagrams)", [&] { return quic_transfer(total, 16 * 1024, &big); }, {}},
      {"plain TCP", [&] { return tcp_transfer(total); }, {}},
      {"QUIC through a relay (1452-byte)", [&] { return quic_transfer(total, 0, nullptr, true); }, {}},
  };
  // The same through a real tervik-relay process, where it starts.
  RelayProcess relay_process;
  const std::size_t real_relay = cases.size();
  if (auto mode = relay_process.mode()) {
    cases.push_back({"QUIC through tervik-relay (1452-byte)",
                     [&, mode] { return quic_transfer(total, 0, nullptr, true, mode, relay_process.pid()); },
                     {}});
  } else {
    std::printf("(tervik-relay did not start: the real relay is left out)\n");
  }
  for (int r = 0; r < rounds; ++r) {
    for (auto& c : cases) c.results.push_back(c.run());
  }
  // The one-byte echo, QUIC and TCP interleaved, the ratio within each round.
  constexpr int ECHOES = 2000;
  std::vector<double> echo_quic, echo_tcp, echo_ratio, echo_in_place, echo_in_place_ratio;
  for (int r = 0; r < rounds; ++r) {
    double q = quic_echo_us(ECHOES, 2);
    double qt = quic_echo_us(ECHOES, 2, true);
    double t = tcp_echo_us(ECHOES);
    echo_quic.push_back(q);
    echo_in_place.push_back(qt);
    echo_tcp.push_back(t);
    if (t > 0) echo_ratio.push_back(q / t);
    if (t > 0) echo_in_place_ratio.push_back(qt / t);
  }
  auto throughput = [&](const Result& r) { return (total / double(1 << 20)) / r.seconds; };
  auto cpu_per_gib = [&](const Result& r) { return r.cpu / (total / double(1 << 30)); };
  std::printf("%-36s %12s %14s %18s\n", "median of rounds", "MiB/s", "CPU s/GiB", "busiest thread");
  for (auto& c : cases) {
    std::vector<double> t, u, b;
    for (auto& r : c.results) {
      t.push_back(throughput(r));
      u.push_back(cpu_per_gib(r));
      b.push_back(r.busiest_thread_cpu / (total / double(1 << 30)));
    }
    if (median(b) > 0) {
      std::printf("%-36s %12.1f %14.2f %18.2f\n", c.name, median(t), median(u), median(b));
    } else {
      std::printf("%-36s %12.1f %14.2f\n", c.name, median(t), median(u));
    }
  }
  auto ratio = [&](std::size_t a, std::size_t b, bool cpu) {
    std::vector<double> v;
    for (int r = 0; r < rounds; ++r) {
      const Result& x = cases[a].results[r];
      const Result& y = cases[b].results[r];
      v.push_back(cpu ? cpu_per_gib(x) / cpu_per_gib(y) : throughput(x) / throughput(y));
    }
    return median(v);
  };
  std::printf("QUIC / TLS-over-TCP throughput: %.2f (1452 B), %.2f (16 KiB)   [goal >= 0.8 at 1452 B]\n",
              ratio(0, 1, false), ratio(2, 1, false));
  std::printf("QUIC / TLS-over-TCP CPU per GiB: %.2f (1452 B), %.2f (16 KiB)   [goal <= 1.5 at 1452 B]\n",
              ratio(0, 1, true), ratio(2, 1, true));
  std::printf("relay / direct throughput (1452-byte datagrams): %.2f in-process relay   [goal >= 0.5]\n",
              ratio(4, 0, false));
  if (cases.size() > real_relay) {
    std::vector<double> relay_cpu;
    for (auto& r : cases[real_relay].results) relay_cpu.push_back(r.relay_cpu / (total / double(1 << 30)));
    std::printf(
        "relay / direct throughput (1452-byte datagrams): %.2f through tervik-relay   [goal >= 0.5, then >= 0.8]"
        "; the relay process: %.2f CPU s/GiB\n",
        ratio(real_relay, 0, false), median(relay_cpu));
  }
  std::printf(
      "one-byte request/echo on an open stream, median of %d, median of %d rounds: QUIC %.0f us, TCP %.0f us, "
      "QUIC / TCP %.1fx   [goal <= 3x]\n",
      ECHOES, rounds, median(echo_quic), median(echo_tcp), median(echo_ratio));
  std::printf("the same with both loops on their connection's thread: QUIC %.0f us, QUIC / TCP %.1fx   [goal <= 3x]\n",
              median(echo_in_place), median(echo_in_place_ratio));
  std::printf("client datagrams per send call: %.1f (1452 B), %.1f (16 KiB)\n",
              std_stats.send_calls ? double(std_stats.datagrams_sent) / std_stats.send_calls : 0.0,
              big.send_calls ? double(big.datagrams_sent) / big.send_calls : 0.0);
  std::printf("server datagrams per receive call: %.1f (1452 B), %.1f (16 KiB)\n",
              std_stats.recv_calls ? double(std_stats.datagrams_received) / std_stats.recv_calls : 0.0,
              big.recv_calls ? double(big.datagrams_received) / big.recv_calls : 0.0);
  std::string why;
  if (auto timings = nat_punch_timings(5, why)) {
    std::vector<double> relay_ms, direct_ms;
    for (const auto& t : *timings) {
      relay_ms.push_back(t.relay_ms);
      direct_ms.push_back(t.direct_after_ms);
    }
    std::printf(
        "behind two NATs, median of %zu: requests through the relay %.0f ms after the first dial, "
        "a direct path %.0f ms after that   [goal < 1000 ms]\n",
        timings->size(), median(relay_ms), median(direct_ms));
  } else {
    std::printf("behind two NATs: not measured (%s)\n", why.c_str());
  }
  auto [dial, first] = quic_handshake_ms();
  std::printf("QUIC handshake on loopback, mean of %d: dial %.2f ms, dial + first request/reply %.2f ms\n", HANDSHAKES,
              dial, first);
  return 0;
}
