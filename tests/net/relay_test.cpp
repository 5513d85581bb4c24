// The relay on loopback: registering, lookups, relayed connections and the
// move to a direct path once both sides have punched, and relayed packets
// as plain datagrams on a binding (never passed on for anyone else).
#include "core/net/transport/relay_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/net/transport/relay_protocol.hpp"
#include "net/transport_helpers.hpp"

namespace tervik::transport {
namespace {

using namespace testing;

struct LoopbackRelay {
  std::shared_ptr<RelayServer> server;
  RelayMode mode() const {
    RelayMode m{RelayMode::Kind::custom, "http://" + server->http_address()->to_string(),
                server->quic_address().port()};
    return m;
  }
};

boost::asio::awaitable<LoopbackRelay> start_relay() {
  RelayServerOptions o;
  o.secret_key = generate_secret_key();
  o.quic_bind = SocketAddress::parse("127.0.0.1:0");
  o.http_bind = SocketAddress::parse("127.0.0.1:0");
  auto server = co_await RelayServer::start(o);
  LoopbackRelay r;
  r.server = std::move(server);
  co_return r;
}

EndpointOptions relayed_options(const LoopbackRelay& relay) {
  auto o = loopback_options();
  o.relay = relay.mode();
  return o;
}

bool uses(const std::optional<std::vector<PathInfo>>& paths, PathInfo::Kind kind) {
  if (!paths) return false;
  for (const auto& p : *paths) {
    if (p.active && p.kind == kind) return true;
  }
  return false;
}

TEST(Relay, RegistersAndPublishesItself) {
  run([]() -> boost::asio::awaitable<void> {
    auto relay = co_await start_relay();
    auto opts = relayed_options(relay);
    auto ep = co_await Endpoint::bind(opts);
    EXPECT_TRUE(co_await ep.wait_online(10s));
    DialAddress own = ep.address();
    REQUIRE(own.relays.size() == 1u);
    EXPECT_EQ(own.relays[0], relay.mode().url);
    EXPECT_NE(std::find(own.direct.begin(), own.direct.end(), ep.bound_address()), own.direct.end());
    co_await wait_until([&] { return relay.server->stats().clients == 1; });
    co_await ep.close();
    co_await wait_until([&] { return relay.server->stats().clients == 0; });
    co_await relay.server->close();
  });
}

// Dialled through the relay alone, the connection starts there; the punch
// then finds the direct path (on loopback it always works) and the
// connection moves there with its stream still open.
TEST(Relay, StartsOnTheRelayThenGoesDirect) {
  run([]() -> boost::asio::awaitable<void> {
    auto relay = co_await start_relay();
    auto a_opts = relayed_options(relay);
    auto b_opts = relayed_options(relay);
    auto a = co_await Endpoint::bind(a_opts);
    auto b = co_await Endpoint::bind(b_opts);
    REQUIRE(co_await a.wait_online(10s));
    REQUIRE(co_await b.wait_online(10s));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_server(b), asio::detached);
    DialAddress via_relay;
    via_relay.key = b.id();
    via_relay.relays = {relay.mode().url};
    Connection conn = co_await a.connect(via_relay, ALPN);
    EXPECT_EQ(conn.remote_key(), b.id());
    auto first = co_await a.path_info(b.id());
    EXPECT_TRUE(uses(first, PathInfo::Kind::relay));
    // One stream across the move: opened now, finished after it.
    auto long_lived = co_await conn.open_bi();
    co_await long_lived.send.write_all(std::string_view("before "));
    std::optional<std::vector<PathInfo>> paths;
    for (int i = 0; i < 400 && !uses(paths, PathInfo::Kind::ip); ++i) {
      co_await sleep_for(25ms);
      paths = co_await a.path_info(b.id());
    }
    REQUIRE(uses(paths, PathInfo::Kind::ip));
    co_await long_lived.send.write_all(std::string_view("after"));
    co_await long_lived.send.finish();
    auto reply = co_await long_lived.recv.read_to_end(64);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "before after");
    EXPECT_GT(a.stats().relayed_sent, 0u);
    co_await a.close();
    co_await b.close();
    co_await relay.server->close();
  });
}

// A key with no address is found through the relay's lookup.
TEST(Relay, DialsAKeyFoundThroughTheLookup) {
  run([]() -> boost::asio::awaitable<void> {
    auto relay = co_await start_relay();
    auto a_opts = relayed_options(relay);
    auto b_opts = relayed_options(relay);
    auto a = co_await Endpoint::bind(a_opts);
    auto b = co_await Endpoint::bind(b_opts);
    REQUIRE(co_await b.wait_online(10s));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_server(b), asio::detached);
    REQUIRE(co_await a.wait_online(10s));
    DialAddress by_key;
    by_key.key = b.id();
    Connection conn = co_await a.connect(by_key, ALPN);
    auto s = co_await conn.open_bi();
    co_await s.send.write_all(std::string_view("via relay"));
    co_await s.send.finish();
    auto reply = co_await s.recv.read_to_end(64);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "via relay");
    co_await a.close();
    co_await b.close();
    co_await relay.server->close();
  });
}

TEST(Relay, UnknownKeyFailsAndHealthPageAnswers) {
  run([]() -> boost::asio::awaitable<void> {
    auto relay = co_await start_relay();
    auto a_opts = relayed_options(relay);
    auto a = co_await Endpoint::bind(a_opts);
    REQUIRE(co_await a.wait_online(10s));
    bool failed = false;
    try {
      DialAddress unknown;
      unknown.key = public_key_of(generate_secret_key());
      co_await a.connect(unknown, ALPN);
    } catch (const TransportError& e) {
      failed = true;
      const std::string expected = "no address known";
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
    EXPECT_TRUE(failed);
    // The health page, as a monitor or the doctor asks for it.
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex);
    auto http = *relay.server->http_address();
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), http.port()}, asio::use_awaitable);
    std::string req = "GET /health HTTP/1.1\r\nHost: relay\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(req), asio::use_awaitable);
    std::string reply;
    std::array<char, 1024> buf{};
    for (;;) {
      auto [ec, n] =
          co_await sock.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
      reply.append(buf.data(), n);
      if (ec) break;
    }
    const std::string status_line = "HTTP/1.1 200 OK", status_ok = R"("status":"ok")";
    EXPECT_TRUE(reply.starts_with(status_line)) << reply;
    EXPECT_NE(reply.find(status_ok), std::string::npos) << reply;
    EXPECT_NE(reply.find(key_hex(relay.server->id())), std::string::npos) << reply;
    co_await a.close();
    co_await relay.server->close();
  });
}

// One control message from the relay: a 4-byte big-endian length, then JSON.
boost::asio::awaitable<RelayMessage> read_relay_frame(RecvStream& recv) {
  std::vector<std::uint8_t> len(4);
  co_await recv.read_exact(len);
  std::size_t n = (std::size_t(len[0]) << 24) | (std::size_t(len[1]) << 16) | (std::size_t(len[2]) << 8) | len[3];
  std::vector<std::uint8_t> body(n);
  co_await recv.read_exact(body);
  co_return decode_relay_body(body);
}

// One relay session of a hostile client from `source`: a key that
// publishes 16 addresses (some of them no addresses at all) and a relay text
// of 3.7 KB, then looks up `lookup` (when set) and leaves. What the lookup
// found, when the relay let it in.
boost::asio::awaitable<std::optional<RelayFound>> hostile_session(const LoopbackRelay& relay, const char* source,
                                                                  SecretKey key, std::optional<PublicKey> lookup) {
  auto o = loopback_options(key);
  o.bind = SocketAddress::parse(std::string(source) + ":0");
  auto ep = co_await Endpoint::bind(o);
  std::optional<RelayFound> found;
  try {
    DialAddress to;
    to.key = relay.server->id();
    to.direct.push_back(relay.server->quic_address());
    Connection conn = co_await ep.connect(to, RELAY_ALPN);
    auto s = co_await conn.open_bi();
    RelayHello hello;
    for (int i = 0; i < 16; ++i)
      hello.addrs.push_back(i % 2 ? "not an address " + std::string(200, 'x')
                                  : "10.9.8." + std::to_string(i) + ":4000");
    hello.relay = std::string(3700, 'r');
    std::string hello_frame = encode_relay_frame(RelayMessage{hello});
    co_await s.send.write_all(std::string_view(hello_frame));
    RelayMessage welcome = co_await read_relay_frame(s.recv);
    (void)welcome;
    if (lookup) {
      std::string lookup_frame = encode_relay_frame(RelayMessage{RelayLookup{7, key_hex(*lookup)}});
      co_await s.send.write_all(std::string_view(lookup_frame));
      RelayMessage m = co_await read_relay_frame(s.recv);
      if (auto* f = std::get_if<RelayFound>(&m)) found = *f;
    }
  } catch (const std::exception&) {
  }
  co_await ep.close();
  co_return found;
}

// Many fresh keys from one address: the address gets its registrations per
// minute and no more, the relay keeps at most its cap of records (what
// left longest ago goes first), each of them small, and honest clients from
// another address still meet through it meanwhile.
TEST(Relay, ManyKeysFromOneAddressStayBounded) {
  run([]() -> boost::asio::awaitable<void> {
    RelayServerOptions o;
    o.secret_key = generate_secret_key();
    o.quic_bind = SocketAddress::parse("127.0.0.1:0");
    o.http_bind = SocketAddress::parse("127.0.0.1:0");
    o.max_records = 6;
    o.registrations_per_minute = 10;
    auto server = co_await RelayServer::start(o);
    LoopbackRelay relay;
    relay.server = std::move(server);

    std::optional<PublicKey> previous;
    std::uint64_t most_records = 0;
    int found = 0;
    for (int i = 0; i < 16; ++i) {
      SecretKey key = generate_secret_key();
      auto f = co_await hostile_session(relay, "127.0.0.2", key, previous);
      most_records = std::max(most_records, relay.server->stats().records);
      if (f) {
        ++found;
        // What a key published comes back only in socket-address form,
        // and the oversized relay text not at all.
        EXPECT_EQ(f->addrs.size(), 8u);
        for (const auto& a : f->addrs) EXPECT_TRUE(a.starts_with("10.9.8.")) << a;
        EXPECT_EQ(f->relay, "");
      }
      previous = public_key_of(key);
    }
    EXPECT_LE(most_records, 6u);
    EXPECT_EQ(relay.server->stats().refused_registrations, 6u);
    EXPECT_GE(found, 9);  // the first session looked nothing up

    // Honest clients of another address register and meet meanwhile.
    auto a_opts = relayed_options(relay);
    auto b_opts = relayed_options(relay);
    auto a = co_await Endpoint::bind(a_opts);
    auto b = co_await Endpoint::bind(b_opts);
    REQUIRE(co_await b.wait_online(10s));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_server(b), asio::detached);
    REQUIRE(co_await a.wait_online(10s));
    DialAddress by_key;
    by_key.key = b.id();
    Connection conn = co_await a.connect(by_key, ALPN);
    auto s = co_await conn.open_bi();
    co_await s.send.write_all(std::string_view("still here"));
    co_await s.send.finish();
    auto reply = co_await s.recv.read_to_end(64);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "still here");
    EXPECT_LE(relay.server->stats().records, 6u);
    co_await a.close();
    co_await b.close();
    co_await relay.server->close();
  });
}

// --- plain relayed datagrams on a binding ---

// One echo of `bytes` bytes through a relay from `a` to `b` (both kept on
// the relay), checked byte for byte.
boost::asio::awaitable<void> echo_through_relay(Endpoint& a, Endpoint& b, const LoopbackRelay& relay,
                                                std::size_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, echo_server(b), asio::detached);
  DialAddress via_relay;
  via_relay.key = b.id();
  via_relay.relays = {relay.mode().url};
  Connection conn = co_await a.connect(via_relay, ALPN);
  REQUIRE(uses(co_await a.path_info(b.id()), PathInfo::Kind::relay));
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  auto s = co_await conn.open_bi();
  co_await s.send.write_all(std::string_view(data));
  co_await s.send.finish();
  auto reply = co_await s.recv.read_to_end(bytes + 1);
  EXPECT_EQ(reply.size(), bytes);
  EXPECT_TRUE(std::string(reply.begin(), reply.end()) == data);
}

// A relayed connection between two clients the relay bound: every packet
// goes as a plain datagram (none in DATAGRAM frames), both ways.
TEST(RelayBinding, RelayedConnectionUsesPlainDatagrams) {
  run([]() -> boost::asio::awaitable<void> {
    auto relay = co_await start_relay();
    auto a_opts = relayed_options(relay);
    auto b_opts = relayed_options(relay);
    a_opts.test_relay_only = b_opts.test_relay_only = true;
    auto a = co_await Endpoint::bind(a_opts);
    auto b = co_await Endpoint::bind(b_opts);
    REQUIRE(co_await a.wait_online(10s));
    REQUIRE(co_await b.wait_online(10s));
    co_await wait_until([&] { return relay.server->stats().bindings == 2; });
    co_await echo_through_relay(a, b, relay, 4 << 20);
    auto st = relay.server->stats();
    EXPECT_GT(st.plain_packets, 3000u);
    EXPECT_EQ(st.frame_packets, 0u);
    EXPECT_EQ(st.refused_plain, 0u);
    for (auto* ep : {&a, &b}) {
      auto es = ep->stats();
      EXPECT_GT(es.relayed_plain_sent, 0u);
      EXPECT_EQ(es.relayed_plain_sent, es.relayed_sent);
      EXPECT_EQ(es.relayed_plain_received, es.relayed_received);
    }
    co_await a.close();
    co_await b.close();
    co_await wait_until([&] { return relay.server->stats().bindings == 0; });
    co_await relay.server->close();
  });
}

// After a network change the client binds again (frames meanwhile) and the
// relayed connection carries on, plain again once the relay has answered.
TEST(RelayBinding, BindsAgainAfterANetworkChange) {
  run([]() -> boost::asio::awaitable<void> {
    auto relay = co_await start_relay();
    auto a_opts = relayed_options(relay);
    auto b_opts = relayed_options(relay);
    a_opts.test_relay_only = b_opts.test_relay_only = true;
    auto a = co_await Endpoint::bind(a_opts);
    auto b = co_await Endpoint::bind(b_opts);
    REQUIRE(co_await a.wait_online(10s));
    REQUIRE(co_await b.wait_online(10s));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_server(b), asio::detached);
    DialAddress via_relay;
    via_relay.key = b.id();
    via_relay.relays = {relay.mode().url};
    Connection conn = co_await a.connect(via_relay, ALPN);
    for (int round = 0; round < 3; ++round) {
      a.network_changed();
      auto s = co_await conn.open_bi();
      std::string data(256 * 1024, static_cast<char>('k' + round));
      co_await s.send.write_all(std::string_view(data));
      co_await s.send.finish();
      auto reply = co_await s.recv.read_to_end(data.size() + 1);
      EXPECT_TRUE(std::string(reply.begin(), reply.end()) == data);
    }
    std::uint64_t plain_before = a.stats().relayed_plain_sent;
    auto s = co_await conn.open_bi();
    co_await s.send.write_all(std::string_view(std::string(64 * 1024, 'z')));
    co_await s.send.finish();
    auto reply = co_await s.recv.read_to_end(1 << 20);
    EXPECT_EQ(reply.size(), 64u * 1024);
    EXPECT_GT(a.stats().relayed_plain_sent, plain_before);
    EXPECT_EQ(relay.server->stats().bindings, 2u);
    EXPECT_EQ(relay.server->stats().refused_plain, 0u);
    co_await a.close();
    co_await b.close();
    co_await relay.server->close();
  });
}

// Either side may speak DATAGRAM frames: a client that asks for no binding
// (as before bindings) talks to one that has one, and a new client of a
// relay that grants none keeps to frames.
TEST(RelayBinding, FramesStillWorkBothWays) {
  struct Case {
    const char* name;
    bool a_frames, b_frames, relay_binds;
    std::uint64_t bindings;
  };
  const Case cases[] = {
      {"a frames, b bound", true, false, true, 1},
      {"a bound, b frames", false, true, true, 1},
      {"a relay without bindings", false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c]() -> boost::asio::awaitable<void> {
      RelayServerOptions o;
      o.secret_key = generate_secret_key();
      o.quic_bind = SocketAddress::parse("127.0.0.1:0");
      o.http_bind = SocketAddress::parse("127.0.0.1:0");
      o.bindings = c.relay_binds;
      LoopbackRelay relay;
      relay.server = co_await RelayServer::start(o);
      auto a_opts = relayed_options(relay);
      auto b_opts = relayed_options(relay);
      a_opts.test_relay_only = b_opts.test_relay_only = true;
      a_opts.test_relay_datagrams = c.a_frames;
      b_opts.test_relay_datagrams = c.b_frames;
      auto a = co_await Endpoint::bind(a_opts);
      auto b = co_await Endpoint::bind(b_opts);
      REQUIRE(co_await a.wait_online(10s));
      REQUIRE(co_await b.wait_online(10s));
      co_await wait_until([&] { return relay.server->stats().clients == 2; });
      EXPECT_EQ(relay.server->stats().bindings, c.bindings);
      co_await echo_through_relay(a, b, relay, 1 << 20);
      auto st = relay.server->stats();
      EXPECT_GT(st.frame_packets, 0u);
      if (c.relay_binds) {
        EXPECT_GT(st.plain_packets, 0u);
      } else {
        EXPECT_EQ(st.plain_packets, 0u);
      }
      bool a_plain = c.relay_binds && !c.a_frames, b_plain = c.relay_binds && !c.b_frames;
      EXPECT_EQ(a.stats().relayed_plain_sent > 0, a_plain);
      EXPECT_EQ(b.stats().relayed_plain_sent > 0, b_plain);
      EXPECT_EQ(a.stats().relayed_plain_received > 0, a_plain);
      co_await a.close();
      co_await b.close();
      co_await relay.server->close();
    });
  }
}

// A plain UDP socket of the test's own, bound to `source` (port 0: any).
struct RawUdp {
  int fd = -1;
  explicit RawUdp(const SocketAddress& source) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(source.port());
    std::memcpy(&sa.sin_addr, source.ip_bytes().data(), 4);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      throw std::runtime_error(fmt::format("binding {}: {}", source.to_string(), std::strerror(errno)));
    }
  }
  ~RawUdp() { ::close(fd); }
  void send_to(const SocketAddress& to, const std::vector<std::uint8_t>& d) const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port());
    std::memcpy(&sa.sin_addr, to.ip_bytes().data(), 4);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // Whether anything arrives within `limit`.
  bool hears_anything(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }
};

// A well-formed plain datagram for the relay: `token`, then `to`, then a
// packet of `size` bytes.
std::vector<std::uint8_t> plain_datagram(const RelayToken& token, const PublicKey& to, std::size_t size) {
  std::vector<std::uint8_t> d(RELAY_PLAIN_HEADER + size, 0x41);
  d[0] = RELAY_PLAIN_SEND;
  std::memcpy(d.data() + 1, token.data(), token.size());
  std::memcpy(d.data() + 1 + RELAY_TOKEN_BYTES, to.data(), to.size());
  return d;
}

// A relay session of the test's own that asks for a binding, to learn the
// token it is given.
struct OwnSession {
  Endpoint ep;
  Connection conn;
  BiStream control;
  SocketAddress address;  // where it sends from
  RelayToken token{};
};

boost::asio::awaitable<void> open_own_session(const LoopbackRelay& relay, OwnSession& out) {
  out.ep = co_await Endpoint::bind(loopback_options());
  out.address = out.ep.bound_address();
  DialAddress to_relay;
  to_relay.key = relay.server->id();
  to_relay.direct.push_back(relay.server->quic_address());
  out.conn = co_await out.ep.connect(to_relay, RELAY_ALPN);
  out.control = co_await out.conn.open_bi();
  RelayHello hello;
  hello.relay = relay.mode().url;
  hello.bind = true;
  std::string hello_frame = encode_relay_frame(RelayMessage{hello});
  co_await out.control.send.write_all(std::string_view(hello_frame));
  RelayMessage m = co_await read_relay_frame(out.control.recv);
  auto* welcome = std::get_if<RelayWelcome>(&m);
  REQUIRE(welcome);
  EXPECT_EQ(welcome->observed, out.address.to_string());
  auto token = relay_token_from_hex(welcome->token);
  REQUIRE(token);
  out.token = *token;
}

// The relay is no reflector: a datagram with a bound token from any other
// address, one with a token nobody holds, and one with the token of a client
// that has left (from its very address) are passed on to no one, and their
// senders hear nothing back.
TEST(RelayBinding, SpoofedOrUnboundSourcesGetNothingPassedOn) {
  run([]() -> boost::asio::awaitable<void> {
    auto relay = co_await start_relay();
    auto b_opts = relayed_options(relay);
    b_opts.test_relay_only = true;
    auto b = co_await Endpoint::bind(b_opts);
    REQUIRE(co_await b.wait_online(10s));
    OwnSession leaving, staying;
    co_await open_own_session(relay, leaving);
    co_await open_own_session(relay, staying);
    co_await wait_until([&] { return relay.server->stats().bindings == 3; });
    {
      // A hello again (after a network change) keeps the token.
      RelayHello again;
      again.bind = true;
      std::string frame = encode_relay_frame(RelayMessage{again});
      co_await staying.control.send.write_all(std::string_view(frame));
      RelayMessage m = co_await read_relay_frame(staying.control.recv);
      auto* welcome = std::get_if<RelayWelcome>(&m);
      REQUIRE(welcome);
      EXPECT_EQ(welcome->token, relay_token_hex(staying.token));
      EXPECT_EQ(relay.server->stats().bindings, 3u);
    }

    RelayToken guessed{};
    randombytes_buf(guessed.data(), guessed.size());
    const std::uint64_t relayed_before = relay.server->stats().relayed_packets;
    const std::uint64_t b_before = b.stats().relayed_received;
    const auto quic = relay.server->quic_address();
    RawUdp other_host(SocketAddress::parse("127.0.0.2:0"));
    RawUdp other_port(SocketAddress::parse("127.0.0.1:0"));
    std::uint64_t refused = 0;
    // (Each round ends with a datagram the relay counts as refused: once
    // it has counted them all, it has seen every datagram before them.)
    for (int i = 0; i < 20; ++i) {
      other_port.send_to(quic, plain_datagram(guessed, b.id(), 1200));
      other_host.send_to(quic, plain_datagram(leaving.token, b.id(), 1200));
      other_port.send_to(quic, plain_datagram(leaving.token, b.id(), 1200));
      refused += 2;
    }
    co_await wait_until([&] { return relay.server->stats().refused_plain >= refused; });

    // A client leaves: its binding goes with its session, and its address
    // with its token no longer passes anything on either.
    SocketAddress left_from = leaving.address;
    RelayToken left_token = leaving.token;
    leaving.conn.close(0, "leaving");
    co_await leaving.ep.close();
    co_await wait_until([&] { return relay.server->stats().bindings == 2; });
    RawUdp same_address(left_from);
    for (int i = 0; i < 20; ++i) {
      same_address.send_to(quic, plain_datagram(left_token, b.id(), 1200));
      other_host.send_to(quic, plain_datagram(staying.token, b.id(), 1200));
      refused += 1;
    }
    co_await wait_until([&] { return relay.server->stats().refused_plain >= refused; });
    for (const RawUdp* sock : {&other_host, &other_port, &same_address}) {
      EXPECT_FALSE(sock->hears_anything(100ms));
    }
    EXPECT_EQ(relay.server->stats().relayed_packets, relayed_before);
    EXPECT_EQ(relay.server->stats().refused_plain, refused);
    EXPECT_EQ(b.stats().relayed_received, b_before);
    co_await staying.ep.close();
    co_await b.close();
    co_await relay.server->close();
  });
}

// The control messages across versions: a hello or welcome from before
// bindings reads as asking for none and granting none, and keys a version
// does not know are passed over.
TEST(RelayBinding, MessagesOfOtherVersionsRead) {
  auto body = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  auto old_hello = decode_relay_body(body(R"({"type":"hello","addrs":["198.18.1.2:4000"],"relay":"http://r"})"));
  REQUIRE(std::holds_alternative<RelayHello>(old_hello));
  EXPECT_FALSE(std::get<RelayHello>(old_hello).bind);
  auto old_welcome = decode_relay_body(body(R"({"type":"welcome","observed":"203.0.113.11:4000"})"));
  REQUIRE(std::holds_alternative<RelayWelcome>(old_welcome));
  EXPECT_EQ(std::get<RelayWelcome>(old_welcome).token, "");
  auto later = decode_relay_body(body(R"({"type":"welcome","observed":"203.0.113.11:4000","token":)"
                                      R"("00112233445566778899aabbccddeeff","channels":[1,2]})"));
  auto token = relay_token_from_hex(std::get<RelayWelcome>(later).token);
  REQUIRE(token);
  EXPECT_EQ(relay_token_hex(*token), "00112233445566778899aabbccddeeff");
  EXPECT_FALSE(relay_token_from_hex("0011"));
  EXPECT_FALSE(relay_token_from_hex("zz112233445566778899aabbccddeeff"));
}

}  // namespace
}  // namespace tervik::transport
