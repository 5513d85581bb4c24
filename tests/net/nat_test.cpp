// The transport across two NATs with a relay (NatLab): connecting through
// the relay and going direct, staying on the relay when direct UDP is
// blocked, and coming back after the relay restarts. The peers are this test
// program again, run inside the lab's host namespaces as NatPeer.Run.
#include <gtest/gtest.h>

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "net/nat_lab.hpp"
#include "net/transport_helpers.hpp"

namespace tervik::transport {
namespace {

using namespace testing;

// The address is NatLab::RELAY_IP and the port is the --http-port that start_relay passes, so the
// three have to change together.
constexpr const char* LAB_RELAY_URL = "http://203.0.113.1:8080";

// Resolved in the parent because the path goes into the argv of `ip netns exec`; on failure the
// error_code overload gives an empty string instead of throwing.
std::string self_exe() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// 64 hex digits make 32 bytes. Without an end pointer sodium_hex2bin fails on a character that is
// not a hex digit, so a string of the right length can still give nothing.
std::optional<PublicKey> parse_hex_key(const std::string& hex) {
  PublicKey k;
  std::size_t len = 0;
  if (hex.size() != 64 || sodium_hex2bin(k.data(), k.size(), hex.c_str(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != 32) {
    return std::nullopt;
  }
  return k;
}

// In the lab stdout is a file, which stdio buffers in blocks. Without the flush, wait_line in the
// parent would not see a line until the buffer filled or the peer exited.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Only active paths count: an active ip path beside an inactive relay path is "direct", both
// active are "mixed". No path list and a list with nothing active both give "none".
std::string kind_of(const std::optional<std::vector<PathInfo>>& paths) {
  bool ip = false, relay = false;
  if (paths) {
    for (const auto& p : *paths) {
      if (!p.active) continue;
      ip = ip || p.kind == PathInfo::Kind::ip;
      relay = relay || p.kind == PathInfo::Kind::relay;
    }
  }
  return ip && relay ? "mixed" : ip ? "direct" : relay ? "relay" : "none";
}

// Serves echo on every stream of every connection.
boost::asio::awaitable<void> serve_all(Endpoint& ep) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto in = co_await ep.accept();
    if (!in) co_return;
    // A coroutine lambda's captures live in the closure, not in the coroutine's frame. Moving the
    // closure into co_spawn keeps it alive while the task runs, after this loop has gone on to the
    // next connection.
    auto conn_task = [in = std::make_shared<Incoming>(std::move(*in)), ex]() -> boost::asio::awaitable<void> {
      try {
        Connection conn = co_await in->accept();
        // Only an exception leaves this loop; the outer catch takes it as the end of this
        // connection and the others go on.
        for (;;) {
          BiStream s = co_await conn.accept_bi();
          auto echo = [s = std::move(s)]() mutable -> boost::asio::awaitable<void> {
            try {
              // The echo starts only after the whole request is in, so the dialer has to finish
              // its sending side before it waits for the reply.
              auto data = co_await s.recv.read_to_end(1 << 20);
              co_await s.send.write_all(data);
              co_await s.send.finish();
            } catch (const std::exception&) {
            }
          };
          asio::co_spawn(ex, std::move(echo), asio::detached);
        }
      } catch (const std::exception&) {
      }
    };
    asio::co_spawn(ex, std::move(conn_task), asio::detached);
  }
}

// One request: "ping" there and back, within `limit`.
boost::asio::awaitable<bool> request(Connection& conn, std::chrono::milliseconds limit) {
  auto exchange = [&conn]() -> boost::asio::awaitable<bool> {
    auto s = co_await conn.open_bi();
    co_await s.send.write_all(std::string_view("ping"));
    co_await s.send.finish();
    auto reply = co_await s.recv.read_to_end(64);
    co_return std::string(reply.begin(), reply.end()) == "ping";
  };
  try {
    // Index 0 means the exchange ended first, index 1 that the time ran out; a reply other than
    // "ping" also counts as a failure.
    auto r = co_await (exchange() || sleep_for(limit));
    co_return r.index() == 0 && std::get<0>(r);
  } catch (const std::exception&) {
    co_return false;
  }
}

// A peer inside the lab: TVK_ROLE=serve prints its key and echoes; dial
// reaches TVK_PEER by key for TVK_SECONDS, one request every 100 ms, and
// prints a line per request and when the connection first works and first
// runs direct.
TEST(NatPeer, Run) {
  const char* role = std::getenv("TVK_ROLE");
  // An ordinary run of the whole test program has no TVK_ROLE and passes over this test; Scenario
  // sets the variable for the peers it spawns.
  if (!role) GTEST_SKIP() << "a peer of the NAT tests; it runs inside their namespaces";
  Runtime rt(4, 1);
  auto body = [&]() -> boost::asio::awaitable<void> {
    EndpointOptions o;
    o.secret_key = generate_secret_key();
    o.alpns = {ALPN};
    o.bind = SocketAddress::parse("0.0.0.0:0");
    o.relay = RelayMode{RelayMode::Kind::custom, LAB_RELAY_URL, RELAY_QUIC_PORT};
    auto ep = co_await Endpoint::bind(o);
    bool online = co_await ep.wait_online(20s);
    // Printed even when the peer is not online after 20 s, within the 40 s start_server waits. It
    // reads the key by position, 64 digits after the four characters "key ".
    say(fmt::format("key {} online {}", key_hex(ep.id()), online));
    if (std::string(role) == "serve") {
      co_await serve_all(ep);
      co_return;
    }
    auto peer = parse_hex_key(env_or("TVK_PEER", ""));
    REQUIRE(peer);
    auto seconds = std::chrono::seconds(std::stoi(env_or("TVK_SECONDS", "8")));
    // The clock starts after the wait for the relay, so the printed times cover dialing and
    // requests but not coming online.
    auto start = std::chrono::steady_clock::now();
    auto ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    Connection conn;
    bool connected = false, direct = false;
    int ok = 0, failed = 0;
    while (std::chrono::steady_clock::now() - start < seconds) {
      // True on the first round, when there is no connection yet, and again once one has closed. A
      // request that merely failed keeps its connection.
      if (!conn || conn.close_reason()) {
        // co_await is not allowed inside a catch handler, so the error text is carried out and the
        // pause before the next dial happens below. Failed dials print their own line and do not
        // add to `failed`.
        std::string why;
        try {
          DialAddress by_key;
          by_key.key = *peer;
          auto dial = [&ep, &by_key]() -> boost::asio::awaitable<Connection> {
            co_return co_await ep.connect(by_key, ALPN);
          };
          auto r = co_await (dial() || sleep_for(5s));
          if (r.index() != 0) throw std::runtime_error("dial timed out");
          conn = std::move(std::get<0>(r));
        } catch (const std::exception& e) {
          why = e.what();
        }
        if (!why.empty()) {
          say(fmt::format("dial_fail {} {}", ms(), why));
          co_await sleep_for(200ms);
          continue;
        }
      }
      bool good = co_await request(conn, 3s);
      std::string kind = kind_of(co_await ep.path_info(*peer));
      (good ? ok : failed)++;
      say(fmt::format("req {} {} {}", ms(), good ? "ok" : "fail", kind));
      if (good && !connected) {
        connected = true;
        say(fmt::format("connected {}", ms()));
      }
      // A direct path in use (the relay may still count as active for a
      // moment: "mixed").
      if (good && !direct && (kind == "direct" || kind == "mixed")) {
        direct = true;
        say(fmt::format("direct {}", ms()));
      }
      co_await sleep_for(100ms);
    }
    auto st = ep.stats();
    // parse_run scans this line field by field and the scenarios wait for its "done " prefix, so
    // the wording and order must match there.
    say(fmt::format("done ok={} fail={} final={} relayed={}/{} plain={}/{}", ok, failed,
                    kind_of(co_await ep.path_info(*peer)), st.relayed_sent, st.relayed_received, st.relayed_plain_sent,
                    st.relayed_plain_received));
    co_await ep.close();
  };
  auto fut = asio::co_spawn(rt.executor(), std::move(body), asio::use_future);
  // Blocks until the coroutine ends, which keeps the locals it captured by reference alive, and
  // rethrows what it threw.
  fut.get();
}

// --- the scenarios ---

struct DialRun {
  std::vector<std::string> lines;
  std::optional<long> connected_ms, direct_ms;
  int ok = 0, failed = 0;
  std::string final_kind;
  // Packets through the relay, sent and received, and of them those that
  // went as plain datagrams on a binding.
  unsigned long long relayed_sent = 0, relayed_received = 0, plain_sent = 0, plain_received = 0;
  // Requests after `ms` and how many of them worked.
  std::pair<int, int> after(long from_ms) const {
    int all = 0, good = 0;
    for (const auto& l : lines) {
      long t = 0;
      char verdict[8] = {};
      // Lines such as "dial_fail" do not match and are not counted. With from_ms 5000, "req 4990
      // ok relay" is left out and "req 5100 fail relay" gives {1, 0}. %7s leaves room in verdict
      // for the terminating zero.
      if (std::sscanf(l.c_str(), "req %ld %7s", &t, verdict) == 2 && t >= from_ms) {
        ++all;
        good += std::string(verdict) == "ok";
      }
    }
    return {all, good};
  }
};

DialRun parse_run(const std::string& out) {
  DialRun r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    r.lines.push_back(line);
    long v = 0;
    if (std::sscanf(line.c_str(), "connected %ld", &v) == 1) r.connected_ms = v;
    if (std::sscanf(line.c_str(), "direct %ld", &v) == 1) r.direct_ms = v;
    char kind[16] = {};
    if (std::sscanf(line.c_str(), "done ok=%d fail=%d final=%15s", &r.ok, &r.failed, kind) == 3) r.final_kind = kind;
    // The starred fields are skipped without being stored. "done ok=70 fail=0 final=relay
    // relayed=500/480 plain=490/470" sets 500, 480, 490 and 470; other lines leave the counts as
    // they were.
    std::sscanf(line.c_str(), "done ok=%*d fail=%*d final=%*s relayed=%llu/%llu plain=%llu/%llu", &r.relayed_sent,
                &r.relayed_received, &r.plain_sent, &r.plain_received);
  }
  return r;
}

// Members are destroyed in reverse order, so the server and relay are killed before the lab
// removes their namespaces and directory. `lab` must also come first because relay_key is built
// from its directory.
struct Scenario {
  NatLab lab;
  fs::path relay_key;
  std::optional<LabProcess> relay;
  std::optional<LabProcess> server;
  std::string server_key;

  explicit Scenario(bool block_direct) : lab({.block_direct = block_direct}), relay_key(lab.dir() / "relay.key") {}

  void start_relay() {
    // The new process is spawned before emplace destroys the old handle, so a running relay has to
    // be killed before this is called again. A restart passes the same key path.
    relay.emplace(lab.spawn(NatLab::Host::relay, {TERVIK_RELAY_BINARY, "--key", relay_key.string(), "--listen",
                                                  NatLab::RELAY_IP, "--port", "7842", "--http-port", "8080"}));
    if (!relay->wait_line("tervik-relay ", 20s)) throw std::runtime_error("relay did not start: " + relay->err());
  }
  void start_server() {
    server.emplace(lab.spawn(NatLab::Host::b, {self_exe(), "--gtest_filter=NatPeer.Run"}, {{"TVK_ROLE", "serve"}}));
    auto line = server->wait_line("key ", 40s);
    if (!line) throw std::runtime_error("peer did not start: " + server->err());
    server_key = line->substr(4, 64);
  }
  // Needs start_server first, which fills in server_key. The caller must keep the returned handle,
  // since its destructor kills the dialer.
  LabProcess start_dialer(int seconds) {
    return lab.spawn(NatLab::Host::a, {self_exe(), "--gtest_filter=NatPeer.Run"},
                     {{"TVK_ROLE", "dial"}, {"TVK_PEER", server_key}, {"TVK_SECONDS", std::to_string(seconds)}});
  }
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would go on.
#define NEEDS_LAB()                                             \
  do {                                                          \
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why; \
  } while (0)

TEST(NatTransport, ConnectsThroughTheRelayThenGoesDirect) {
  NEEDS_LAB();
  Scenario s(false);
  s.start_relay();
  s.start_server();
  auto dialer = s.start_dialer(8);
  ASSERT_TRUE(dialer.wait_line("done ", 90s)) << dialer.out() << dialer.err();
  DialRun r = parse_run(dialer.out());
  // These two must be ASSERTs: the lines below dereference both optionals.
  ASSERT_TRUE(r.connected_ms) << dialer.out();
  ASSERT_TRUE(r.direct_ms) << dialer.out();
  std::printf("through the relay after %ld ms, direct %ld ms after that\n", *r.connected_ms,
              *r.direct_ms - *r.connected_ms);
  // Generous for a loaded machine; the benchmark measures the real figure.
  EXPECT_LT(*r.direct_ms - *r.connected_ms, 5000) << dialer.out();
  EXPECT_EQ(r.failed, 0) << dialer.out();
  // Stricter than the "direct" line, which "mixed" also sets off: by the end the relay path must
  // no longer be active.
  EXPECT_EQ(r.final_kind, "direct") << dialer.out();
}

TEST(NatTransport, StaysOnTheRelayWhenDirectUdpIsBlocked) {
  NEEDS_LAB();
  Scenario s(true);
  s.start_relay();
  s.start_server();
  auto dialer = s.start_dialer(6);
  ASSERT_TRUE(dialer.wait_line("done ", 90s)) << dialer.out() << dialer.err();
  DialRun r = parse_run(dialer.out());
  ASSERT_TRUE(r.connected_ms) << dialer.out();
  EXPECT_FALSE(r.direct_ms) << dialer.out();
  EXPECT_EQ(r.failed, 0) << dialer.out();
  // Six seconds with a 100 ms pause allow fewer than 60 requests, so the bound leaves room for
  // slow ones.
  EXPECT_GT(r.ok, 10) << dialer.out();
  EXPECT_EQ(r.final_kind, "relay") << dialer.out();
  // Through both NATs the relay bound the dialer: its relayed packets went
  // as plain datagrams, both ways (a few DATAGRAM frames at most, sent before
  // the binding).
  EXPECT_GT(r.plain_sent, r.relayed_sent / 2) << dialer.out();
  EXPECT_GT(r.plain_received, r.relayed_received / 2) << dialer.out();
}

TEST(NatTransport, ConnectionsComeBackAfterTheRelayRestarts) {
  NEEDS_LAB();
  // Direct UDP is blocked so that the connection depends on the relay; a direct path could carry
  // the requests through the outage.
  Scenario s(true);
  s.start_relay();
  s.start_server();
  auto dialer = s.start_dialer(25);
  ASSERT_TRUE(dialer.wait_line("connected ", 60s)) << dialer.out() << dialer.err();
  std::this_thread::sleep_for(2s);
  s.relay->kill(SIGKILL);
  std::this_thread::sleep_for(1s);
  // Counts the lines the dialer wrote before the new relay starts, to show below that it went on
  // writing afterwards.
  auto restarted_at = parse_run(dialer.out()).lines.size();
  s.start_relay();
  ASSERT_TRUE(dialer.wait_line("done ", 90s)) << dialer.out() << dialer.err();
  DialRun r = parse_run(dialer.out());
  // The last requests, well after the restart, all work again.
  ASSERT_GT(r.lines.size(), restarted_at) << dialer.out();
  long last_ms = 0;
  // Lines that do not match leave last_ms alone, so it ends as the time of the last request.
  for (const auto& l : r.lines) std::sscanf(l.c_str(), "req %ld", &last_ms);
  // A last request at 24900 ms makes the window start at 21900 ms. Failures during the outage fall
  // before it and are allowed.
  auto [all, good] = r.after(last_ms - 3000);
  EXPECT_GT(all, 5) << dialer.out();
  EXPECT_EQ(good, all) << dialer.out();
}

}  // namespace
}  // namespace tervik::transport
