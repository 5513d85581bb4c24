// The relay on loopback: registering, lookups, relayed connections and the
// move to a direct path once both sides have punched.
#include "core/net/transport/relay_server.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tervik::transport
