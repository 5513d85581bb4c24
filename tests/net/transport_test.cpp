// Loopback tests of the QUIC peer transport.
#include "core/net/transport/transport.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/util/runtime.hpp"
#include "net/transport_helpers.hpp"

namespace tervik::transport {
namespace {

using namespace testing;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Transport, EchoOverOneStreamWithMutualKeys) {
  run([]() -> boost::asio::awaitable<void> {
    auto client_key = generate_secret_key();
    auto server = co_await Endpoint::bind(loopback_options());
    auto client = co_await Endpoint::bind(loopback_options(client_key));
    auto ex = co_await asio::this_coro::executor;
    std::optional<PublicKey> seen_by_server;
    auto serve = [&]() -> boost::asio::awaitable<void> {
      auto incoming = co_await server.accept();
      Connection conn = co_await incoming->accept();
      // Set before the server takes the stream, so it is in place by the time the client has read
      // the reply and compares it.
      seen_by_server = conn.remote_key();
      auto s = co_await conn.accept_bi();
      auto data = co_await s.recv.read_to_end(1 << 20);
      co_await s.send.write_all(data);
      co_await s.send.finish();
      co_await s.send.acknowledged();
      // Holds the handle until the client closes; letting the last handle go would itself close
      // the connection.
      co_await conn.closed();
    };
    auto done = asio::co_spawn(ex, serve(), asio::use_future);
    Connection conn = co_await client.connect(address_of(server), ALPN);
    EXPECT_EQ(conn.remote_key(), server.id());
    EXPECT_EQ(conn.alpn(), ALPN);
    auto s = co_await conn.open_bi();
    co_await s.send.write_all(std::string_view("hello over quic"));
    co_await s.send.finish();
    auto reply = co_await s.recv.read_to_end(1 << 20);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "hello over quic");
    // The client's key reached the server through the handshake alone, which shows that both sides
    // authenticate and not just the server.
    EXPECT_EQ(seen_by_server, public_key_of(client_key));
    // Paths are looked up by the peer's key: the server's key gives one active path, while the
    // client's own key gives none.
    auto paths = co_await client.path_info(server.id());
    REQUIRE(paths.has_value());
    REQUIRE(paths->size() == 1u);
    EXPECT_TRUE((*paths)[0].active);
    EXPECT_EQ((*paths)[0].remote, server.bound_address());
    EXPECT_FALSE((co_await client.path_info(client.id())).has_value());
    conn.close(0, "bye");
    co_await client.close();
    co_await server.close();
  });
}

// Deterministic test data: the ChaCha20 key stream of a fixed key, `seed` as
// nonce, from byte `offset` (a multiple of 64) on.
void fill_data(std::span<std::uint8_t> out, std::uint64_t seed, std::uint64_t offset) {
  static const std::array<std::uint8_t, crypto_stream_chacha20_ietf_KEYBYTES> key{7};
  std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
  // The seed fills the first 8 of the 12 nonce bytes and the rest stay zero, so different seeds
  // give unrelated streams.
  std::memcpy(nonce.data(), &seed, sizeof seed);
  // The cipher XORs its key stream into the buffer, so the buffer must be zero for the plain key
  // stream to come out; leftovers of the previous chunk would change the data.
  std::fill(out.begin(), out.end(), 0);
  // The counter numbers 64-byte blocks: offset 1048576 starts at block 16384. An offset that is
  // not a multiple of 64 would be rounded down and repeat bytes.
  crypto_stream_chacha20_ietf_xor_ic(out.data(), out.data(), out.size(), nonce.data(),
                                     static_cast<std::uint32_t>(offset / 64), key.data());
}

using Digest = std::array<std::uint8_t, 32>;

// Streams `total` bytes of test data `seed` into `send`, returning their hash.
boost::asio::awaitable<Digest> send_data(SendStream& send, std::uint64_t total, std::uint64_t seed) {
  // A multiple of 64, as fill_data requires of the offsets that the loop below passes to it.
  constexpr std::size_t CHUNK = 1 << 20;
  std::vector<std::uint8_t> buf(CHUNK);
  crypto_generichash_state st;
  // No key and 32 bytes of output, the same settings as in hash_stream; the two digests can be
  // compared only while these agree.
  crypto_generichash_init(&st, nullptr, 0, 32);
  for (std::uint64_t off = 0; off < total; off += CHUNK) {
    // The last chunk may be short: a total of 1049577 bytes goes out as 1048576 and then 1001.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, total - off));
    fill_data(std::span(buf).first(n), seed, off);
    crypto_generichash_update(&st, buf.data(), n);
    co_await send.write_all(std::span(buf).first(n));
  }
  // Without the finish the reader in hash_stream would never see the end and would not return its
  // digest.
  co_await send.finish();
  Digest d;
  crypto_generichash_final(&st, d.data(), d.size());
  co_return d;
}

// Reads `recv` to its end, returning the hash and the byte count.
boost::asio::awaitable<std::pair<Digest, std::uint64_t>> hash_stream(RecvStream& recv) {
  std::vector<std::uint8_t> buf(1 << 20);
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 32);
  std::uint64_t total = 0;
  for (;;) {
    // How the bytes are split among reads does not matter, since the hash depends only on their
    // sequence. The count is returned too, so that a test can tell a short transfer from a
    // corrupted one.
    std::size_t n = co_await recv.read_some(buf);
    if (n == 0) break;
    crypto_generichash_update(&st, buf.data(), n);
    total += n;
  }
  Digest d;
  crypto_generichash_final(&st, d.data(), d.size());
  std::pair<Digest, std::uint64_t> result(d, total);
  co_return result;
}

// A bound client and server on loopback with one connection between them.
struct Pair {
  // Members are destroyed in reverse order, so the connections go before the endpoints they belong
  // to.
  Endpoint server;
  Endpoint client;
  Connection client_conn;
  Connection server_conn;

  // The options are taken by reference, and default or temporary ones live only to the end of the
  // caller's full expression. Await the result in the expression that calls make; storing the
  // awaitable for later would leave the references dangling.
  static boost::asio::awaitable<Pair> make(const EndpointOptions& server_opts = loopback_options(),
                                           const EndpointOptions& client_opts = loopback_options()) {
    Pair p;
    p.server = co_await Endpoint::bind(server_opts);
    p.client = co_await Endpoint::bind(client_opts);
    auto ex = co_await asio::this_coro::executor;
    // Accepting runs beside the connect below, because the handshake needs both sides at work. The
    // task refers to p.server, so it has to be over before p is moved out.
    Task<Connection> accepted(ex, [&server = p.server]() -> boost::asio::awaitable<Connection> {
      auto in = co_await server.accept();
      co_return co_await in->accept();
    });
    p.client_conn = co_await p.client.connect(address_of(p.server), ALPN);
    // Rethrows whatever the accepting side threw, so a failed handshake shows up here rather than
    // as an empty connection.
    p.server_conn = co_await accepted.get();
    co_return p;
  }

  boost::asio::awaitable<void> close() {
    co_await client.close();
    co_await server.close();
  }
};

TEST(Transport, EchoOverIpv6Loopback) {
  run([]() -> boost::asio::awaitable<void> {
    auto opts = loopback_options();
    opts.bind = SocketAddress::parse("[::1]:0");
    std::optional<Endpoint> server;
    // On a host without IPv6 the bind throws and the test ends early, having checked nothing more.
    try {
      server = co_await Endpoint::bind(opts);
    } catch (const Error&) {
      co_return;  // no IPv6 here
    }
    auto client_opts = loopback_options();
    // The port is still 0 here, so the system picks a separate one for the client on the same
    // address.
    client_opts.bind = opts.bind;
    auto client = co_await Endpoint::bind(client_opts);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_server(*server), asio::detached);
    DialAddress addr = address_of(*server);
    EXPECT_TRUE(addr.direct[0].is_ipv6());
    Connection conn = co_await client.connect(addr, ALPN);
    auto s = co_await conn.open_bi();
    co_await s.send.write_all(std::string_view("six"));
    co_await s.send.finish();
    auto reply = co_await s.recv.read_to_end(16);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "six");
    co_await client.close();
    co_await server->close();
  });
}

// A relay that cannot be reached keeps the endpoint from counting as online
// (it has no home relay to publish) but not from being dialled directly.
TEST(Transport, ReachableDirectlyWhileItsRelayIsUnreachable) {
  run([]() -> boost::asio::awaitable<void> {
    auto relayed = loopback_options();
    // Names under .invalid are reserved and do not resolve, so the relay stays unreachable
    // whatever network the test runs on.
    relayed.relay = RelayMode{RelayMode::Kind::custom, "https://relay.invalid"};
    auto server = co_await Endpoint::bind(relayed);
    // The wait is bounded and reports false at its limit instead of throwing.
    EXPECT_FALSE(co_await server.wait_online(50ms));
    DialAddress own = server.address();
    EXPECT_EQ(own.key, server.id());
    EXPECT_TRUE(own.relays.empty());
    // The only address to publish is the bound one, with the port the system chose in place of the
    // 0 that was asked for.
    REQUIRE(own.direct.size() == 1u);
    EXPECT_EQ(own.direct[0], server.bound_address());
    EXPECT_NE(server.bound_address().port(), 0);
    auto client = co_await Endpoint::bind(relayed);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_server(server), asio::detached);
    // Dials the address the server publishes about itself, which lists no relay, so the connection
    // has to be direct.
    Connection conn = co_await client.connect(own, ALPN);
    auto s = co_await conn.open_bi();
    co_await s.send.write_all(std::string_view("direct"));
    co_await s.send.finish();
    auto reply = co_await s.recv.read_to_end(16);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "direct");
    co_await client.close();
    co_await server.close();
    // Asking a closed endpoint is still allowed and gives false.
    EXPECT_FALSE(co_await server.wait_online(10ms));
  });
}

// Both ends have to fail: the client with the expected text, and the server without having
// accepted a connection.
TEST(Transport, DialRefusals) {
  // Each case dials a server and must be refused with a text naming why.
  struct Case {
    const char* name;
    bool wrong_key;
    const char* alpn;
    // A part of the client's error message, not the whole of it.
    const char* expect;
  };
  const Case cases[] = {
      {"wrong key", true, ALPN, "instead of"},
      {"wrong protocol", false, "tervik/peer/2", "refused the handshake"},
      {"protocol prefix", false, "tervik/peer/", "refused the handshake"},
  };
  // Each case gets a runtime and endpoints of its own, so nothing carries over from the case
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> boost::asio::awaitable<void> {
      auto server = co_await Endpoint::bind(loopback_options());
      auto client = co_await Endpoint::bind(loopback_options());
      auto ex = co_await asio::this_coro::executor;
      // Turns the outcome into a string, so that a refusal seen by the server can be compared
      // after the client's side is done.
      Task<std::string> server_side(ex, [&]() -> boost::asio::awaitable<std::string> {
        auto in = co_await server.accept();
        try {
          co_await in->accept();
          co_return "accepted";
        } catch (const TransportError& e) {
          co_return std::string(e.what());
        }
      });
      DialAddress addr = address_of(server);
      // The address still leads to the server, which then proves a key other than the one dialled.
      // No endpoint holds the new key.
      if (c.wrong_key) addr.key = public_key_of(generate_secret_key());
      std::string error;
      try {
        co_await client.connect(addr, c.alpn);
      } catch (const TransportError& e) {
        error = e.what();
      }
      // If the connect went through, the error is still empty, the search finds nothing and the
      // check fails.
      EXPECT_NE(error.find(c.expect), std::string::npos) << error;
      // Waits for the accepting task, which refers to the local server, before that server is
      // closed and goes away.
      std::string server_result = co_await server_side.get();
      EXPECT_NE(server_result, "accepted");
      // A refused dial must leave no path behind under the key that was dialled.
      EXPECT_FALSE((co_await client.path_info(addr.key)).has_value());
      co_await client.close();
      co_await server.close();
    });
  }
}

TEST(Transport, DialKeepsTheAddressThatAuthenticatesTheKey) {
  run([]() -> boost::asio::awaitable<void> {
    auto wrong = co_await Endpoint::bind(loopback_options());
    auto right = co_await Endpoint::bind(loopback_options());
    auto client = co_await Endpoint::bind(loopback_options());
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_server(right), asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> boost::asio::awaitable<void> {
          // This server is dialled by a client that wants another key, so its handshake may fail.
          // The error is expected and dropped, and an empty result covers the endpoint closing
          // first.
          auto in = co_await wrong.accept();
          if (in) {
            try {
              co_await in->accept();
            } catch (const std::exception&) {
            }
          }
        },
        asio::detached);
    // A dead port, a server with another key and the right server.
    asio::ip::udp::socket dead(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Binding to port 0 finds a free port, and closing the socket leaves nobody listening there.
    // The port has to be read first, because a closed socket has no local endpoint.
    auto dead_port = dead.local_endpoint().port();
    dead.close();
    // The right server comes last, so a dial that settled for the first address, or for the first
    // one to answer with any key, would miss it.
    DialAddress addr{
        right.id(), {SocketAddress::from_ip("127.0.0.1", dead_port), wrong.bound_address(), right.bound_address()}, {}};
    Connection conn = co_await client.connect(addr, ALPN);
    EXPECT_EQ(conn.remote_key(), right.id());
    EXPECT_EQ(conn.remote_address(), right.bound_address());
    auto s = co_await conn.open_bi();
    co_await s.send.write_all(std::string_view("ping"));
    co_await s.send.finish();
    auto reply = co_await s.recv.read_to_end(16);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "ping");
    co_await client.close();
    co_await right.close();
    co_await wrong.close();
  });
}

TEST(Transport, ThousandConcurrentStreamsOnOneConnection) {
  run([]() -> boost::asio::awaitable<void> {
    auto server = co_await Endpoint::bind(loopback_options());
    auto client = co_await Endpoint::bind(loopback_options());
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_server(server), asio::detached);
    Connection conn = co_await client.connect(address_of(server), ALPN);
    constexpr int STREAMS = 1000;
    std::atomic<int> ok{0};
    // Counts failed streams as well as good ones, so the wait below ends even when some throw; the
    // other counter then tells how many echoed correctly. Both are atomic because the runtime has
    // several threads.
    std::atomic<int> done{0};
    for (int i = 0; i < STREAMS; ++i) {
      // The index is captured by value since the loop changes it while earlier coroutines still
      // run. The rest is captured by reference, which holds because the test waits for them before
      // leaving.
      asio::co_spawn(
          ex,
          [&, i]() -> boost::asio::awaitable<void> {
            // Sizes run from 1000 to 3999 bytes: stream 100 gets 1000 + 3700 % 3000 = 1700. With
            // the index as seed too, an echo that came back on the wrong stream would not match.
            std::vector<std::uint8_t> payload(1000 + (i * 37) % 3000);
            fill_data(payload, static_cast<std::uint64_t>(i), 0);
            auto s = co_await conn.open_bi();
            co_await s.send.write_all(payload);
            co_await s.send.finish();
            auto back = co_await s.recv.read_to_end(1 << 20);
            if (back == payload) ok++;
          },
          [&](std::exception_ptr) { ++done; });
    }
    co_await wait_until([&] { return done.load() == STREAMS; });
    EXPECT_EQ(ok.load(), STREAMS);
    co_await client.close();
    co_await server.close();
  });
}

TEST(Transport, OneGibTransferArrivesIntact) {
  run(
      []() -> boost::asio::awaitable<void> {
        auto p = co_await Pair::make();
        constexpr std::uint64_t TOTAL = std::uint64_t(1) << 30;
        auto ex = co_await asio::this_coro::executor;
        // The reader must run while the sender writes: flow control holds a sender back once too
        // much lies unread, so reading only after the send would stall.
        Task<std::pair<Digest, std::uint64_t>> received(
            ex, [&]() -> boost::asio::awaitable<std::pair<Digest, std::uint64_t>> {
              auto s = co_await p.server_conn.accept_bi();
              co_return co_await hash_stream(s.recv);
            });
        auto s = co_await p.client_conn.open_bi();
        Digest sent = co_await send_data(s.send, TOTAL, 42);
        // Returns once the peer has acknowledged the stream, so the stream is not dropped with
        // data still on its way.
        co_await s.send.acknowledged();
        auto [digest, count] = co_await received.get();
        // 1 GiB is 1024 chunks of 1 MiB. The count is checked apart from the digest, so a failure
        // shows whether bytes are missing or altered.
        EXPECT_EQ(count, TOTAL);
        EXPECT_EQ(digest, sent);
        co_await p.close();
      },
      240s);
}

TEST(Transport, PacketLossStillDeliversEverything) {
  run([]() -> boost::asio::awaitable<void> {
    // Makes an endpoint that drops about one packet in twenty. The two sides get different seeds,
    // and both are given so that the drop choices do not vary with chance.
    auto lossy = [](std::uint64_t seed) {
      auto o = loopback_options();
      o.test_drop_rate = 0.05;
      o.test_drop_seed = seed;
      return o;
    };
    auto p = co_await Pair::make(lossy(1), lossy(2));
    auto ex = co_await asio::this_coro::executor;
    constexpr int STREAMS = 20;
    constexpr std::uint64_t EACH = 1 << 20;
    // The server hashes every stream and answers with the hash.
    asio::co_spawn(
        ex,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < STREAMS; ++i) {
            // Shared ownership lets the handler coroutine keep the stream after this turn of the
            // loop has ended.
            auto s = std::make_shared<BiStream>(co_await p.server_conn.accept_bi());
            asio::co_spawn(
                ex,
                [s]() -> boost::asio::awaitable<void> {
                  auto [d, n] = co_await hash_stream(s->recv);
                  co_await s->send.write_all(std::span<const std::uint8_t>(d));
                  co_await s->send.finish();
                  // Keeps the stream alive until the hash has arrived; the packets that carry it
                  // can be lost like the others.
                  co_await s->send.acknowledged();
                },
                asio::detached);
          }
        },
        asio::detached);
    std::atomic<int> ok{0}, done{0};
    for (int i = 0; i < STREAMS; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> boost::asio::awaitable<void> {
            auto s = co_await p.client_conn.open_bi();
            // Lengths and seeds differ per stream: stream 19 sends 1048576 + 19019 = 1067595 bytes
            // with seed 119. The finish inside send_data is what lets the server complete its hash
            // and answer.
            Digest sent = co_await send_data(s.send, EACH + i * 1001, 100 + i);
            Digest back{};
            co_await s.recv.read_exact(back);
            if (back == sent) ok++;
          },
          [&](std::exception_ptr) { ++done; });
    }
    co_await wait_until([&] { return done.load() == STREAMS; });
    EXPECT_EQ(ok.load(), STREAMS);
    // Shows that packets really were dropped; without it the test would pass just as well with the
    // hook doing nothing.
    EXPECT_GT(p.client.stats().dropped_by_test_hook + p.server.stats().dropped_by_test_hook, 0u);
    co_await p.close();
  });
}

TEST(Transport, HigherPriorityStreamGoesFirst) {
  // A 16 MiB stream and a 4 MiB one (queued in one write) start one after
  // the other; the one with the higher priority (the 4 MiB one) must finish
  // while the other has delivered less than half.
  struct Case {
    // The larger number goes first, so 0 outranks both -10 and -5.
    int first_priority;
    int second_priority;
  };
  for (Case c : {Case{-10, 0}, Case{0, -10}, Case{-5, 0}}) {
    SCOPED_TRACE(fmt::format("{} then {}", c.first_priority, c.second_priority));
    run([&]() -> boost::asio::awaitable<void> {
      auto p = co_await Pair::make();
      auto ex = co_await asio::this_coro::executor;
      constexpr std::uint64_t BIG = 16 << 20;
      constexpr std::uint64_t SMALL = 4 << 20;
      std::array<std::atomic<std::uint64_t>, 2> got{};
      // Plain integers are enough: each reader writes its own slot before it raises the atomic
      // counter, and the slots are read only after that counter has reached 2.
      std::array<std::uint64_t, 2> other_at_end{};
      std::atomic<int> finished{0};
      auto reader = [&](int which, RecvStream recv) -> boost::asio::awaitable<void> {
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
          std::size_t n = co_await recv.read_some(buf);
          if (n == 0) break;
          got[which] += n;
        }
        // Records how far the other stream had come at the moment this one ended, which is the
        // figure the test is about.
        other_at_end[which] = got[1 - which].load();
        ++finished;
      };
      asio::co_spawn(
          ex,
          [&]() -> boost::asio::awaitable<void> {
            // Holds what remains of the streams after their receive halves are moved out. Dropping
            // them during the transfer could disturb it, so they stay until both readers are done.
            std::vector<BiStream> keep;
            for (int i = 0; i < 2; ++i) {
              auto s = co_await p.server_conn.accept_bi();
              // The first stream the server sees carries a one-byte tag.
              std::uint8_t tag = 0;
              // The tag ties the stream to its index without relying on the order of arrival. It
              // is read here and not by the reader, so the byte counts match the sizes exactly.
              co_await s.recv.read_exact(std::span(&tag, 1));
              asio::co_spawn(ex, reader(tag, std::move(s.recv)), asio::detached);
              keep.push_back(std::move(s));
            }
            co_await wait_until([&] { return finished.load() == 2; });
          },
          asio::detached);
      std::array<int, 2> prio{c.first_priority, c.second_priority};
      std::vector<std::uint8_t> data(BIG);
      fill_data(data, 9, 0);
      // For -10 and 0 this is index 1, so the sizes are 16 and 4 MiB; for 0 and -10 it is index 0,
      // and the sizes swap.
      int high = prio[0] > prio[1] ? 0 : 1;
      std::array<std::uint64_t, 2> size{};
      size[high] = SMALL;
      size[1 - high] = BIG;
      // Declared outside the loop because the writer coroutines refer to its elements until the
      // waits below are over.
      std::array<BiStream, 2> s;
      std::atomic<int> written{0};
      for (int i = 0; i < 2; ++i) {
        s[i] = co_await p.client_conn.open_bi();
        // Set ahead of the first write, so that no byte is queued under the default priority.
        s[i].send.set_priority(prio[i]);
        std::uint8_t tag = static_cast<std::uint8_t>(i);
        // Awaited before the writer starts, which makes the tag the first byte of the stream.
        co_await s[i].send.write_all(std::span(&tag, 1));
        asio::co_spawn(
            ex,
            [&, i]() -> boost::asio::awaitable<void> {
              // Both streams send from the same buffer; the smaller one takes its first 4 MiB.
              co_await s[i].send.write_all(std::span(data).first(size[i]));
              co_await s[i].send.finish();
            },
            [&](std::exception_ptr) { ++written; });
      }
      co_await wait_until([&] { return written.load() == 2; });
      co_await wait_until([&] { return finished.load() == 2; });
      // The bound is 8 MiB. Both streams have ended by now, so only the figure recorded when the
      // favoured stream finished can show who went first.
      EXPECT_LT(other_at_end[high], BIG / 2) << "lower-priority stream was not held back";
      EXPECT_EQ(got[0].load(), size[0]);
      EXPECT_EQ(got[1].load(), size[1]);
      co_await p.close();
    });
  }
}

TEST(Transport, IdleTimeoutClosesAndKeepAliveHolds) {
  struct Case {
    std::chrono::milliseconds keep_alive;
    bool stays_open;
  };
  // With a keep-alive of 0 nothing is sent on the idle connection and it times out; at 100 ms,
  // several fall within the 400 ms limit and keep resetting it.
  for (Case c : {Case{0ms, false}, Case{100ms, true}}) {
    SCOPED_TRACE(c.keep_alive.count());
    run([&]() -> boost::asio::awaitable<void> {
      auto opts = [&] {
        auto o = loopback_options();
        o.idle_timeout = 400ms;
        o.keep_alive = c.keep_alive;
        return o;
      };
      auto p = co_await Pair::make(opts(), opts());
      // More than three idle limits, so the connection must have timed out by now unless something
      // kept it alive.
      co_await sleep_for(1500ms);
      auto reason = p.client_conn.close_reason();
      if (c.stays_open) {
        EXPECT_FALSE(reason.has_value()) << reason->to_string();
        auto s = co_await p.client_conn.open_bi();
        co_await s.send.write_all(std::string_view("still here"));
        co_await s.send.finish();
        auto in = co_await p.server_conn.accept_bi();
        auto got = co_await in.recv.read_to_end(64);
        EXPECT_EQ(std::string(got.begin(), got.end()), "still here");
      } else {
        REQUIRE(reason.has_value());
        EXPECT_EQ(reason->kind, CloseReason::Kind::timed_out);
        // Each side reaches the timeout by itself; the server's reason is not one that the client
        // sent.
        auto server_reason = co_await p.server_conn.closed();
        EXPECT_EQ(server_reason.kind, CloseReason::Kind::timed_out);
        std::string error;
        try {
          co_await p.client_conn.open_bi();
        } catch (const TransportError& e) {
          EXPECT_EQ(e.kind(), TransportError::Kind::timed_out);
          error = e.what();
        }
        // Also fails when the open did not throw, since the text would still be empty.
        EXPECT_FALSE(error.empty());
      }
      co_await p.close();
    });
  }
}

TEST(Transport, CloseCodeAndReasonReachThePeer) {
  run([]() -> boost::asio::awaitable<void> {
    auto p = co_await Pair::make();
    // A stream in flight on the client ends with the connection.
    auto s = co_await p.client_conn.open_bi();
    // The byte is needed for the accept below: a peer learns of a stream only when something
    // arrives on it.
    co_await s.send.write_all(std::string_view("x"));
    auto in = co_await p.server_conn.accept_bi();
    p.server_conn.close(403, "not a circle member");
    // The closing side has its reason at once, without waiting for the peer, and marked as local
    // rather than as an application close.
    auto local = p.server_conn.close_reason();
    REQUIRE(local.has_value());
    EXPECT_EQ(local->kind, CloseReason::Kind::local);
    CloseReason seen = co_await p.client_conn.closed();
    EXPECT_EQ(seen.kind, CloseReason::Kind::application);
    EXPECT_EQ(seen.code, 403u);
    EXPECT_EQ(seen.reason, "not a circle member");
    EXPECT_EQ(p.client_conn.close_reason()->reason, "not a circle member");
    bool failed = false;
    try {
      // A read on a stream of the closed connection must fail and not look like a normal end of
      // data.
      co_await s.recv.read_to_end(16);
    } catch (const TransportError& e) {
      failed = e.kind() == TransportError::Kind::closed;
    }
    EXPECT_TRUE(failed);
    co_await p.close();
  });
}

TEST(Transport, DroppingLastHandleClosesWithCodeZero) {
  run([]() -> boost::asio::awaitable<void> {
    auto p = co_await Pair::make();
    // Assigning an empty connection releases the client's only handle. The peer sees that as an
    // ordinary application close, not as a timeout.
    p.client_conn = Connection();
    CloseReason seen = co_await p.server_conn.closed();
    EXPECT_EQ(seen.kind, CloseReason::Kind::application);
    EXPECT_EQ(seen.code, 0u);
    co_await p.close();
  });
}

TEST(Transport, DialToDeadAddressFailsWithinLimit) {
  run([]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket dead(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The port is read while the socket is still open; once it is closed, the address has nobody
    // behind it.
    DialAddress addr{
        public_key_of(generate_secret_key()), {SocketAddress::from_ip("127.0.0.1", dead.local_endpoint().port())}, {}};
    dead.close();
    // The caller's own limit, through cancellation.
    auto client = co_await Endpoint::bind(loopback_options());
    auto start = std::chrono::steady_clock::now();
    // When the timer wins, the dial is cancelled, and the race returns only after the dial has
    // ended too. The time taken therefore measures how quickly a connect reacts to cancellation.
    auto result = co_await (client.connect(addr, ALPN) || sleep_for(300ms));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.index(), 1u);
    EXPECT_LT(took, 1s);
    EXPECT_FALSE((co_await client.path_info(addr.key)).has_value());
    // The endpoint's handshake limit.
    auto opts = loopback_options();
    // Here no caller gives up; the endpoint's own limit has to end the dial, and with the
    // timed-out kind.
    opts.handshake_timeout = 300ms;
    auto impatient = co_await Endpoint::bind(opts);
    start = std::chrono::steady_clock::now();
    bool timed_out = false;
    try {
      co_await impatient.connect(addr, ALPN);
    } catch (const TransportError& e) {
      timed_out = e.kind() == TransportError::Kind::timed_out;
    }
    EXPECT_TRUE(timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // No address at all.
    bool refused = false;
    try {
      // The same client is used after its cancelled dial. With neither direct addresses nor relays
      // there is nothing to try, so the connect must fail with its own message.
      co_await client.connect(DialAddress{addr.key, {}, {}}, ALPN);
    } catch (const TransportError& e) {
      refused = std::string(e.what()).find("no usable direct address") != std::string::npos;
    }
    EXPECT_TRUE(refused);
    co_await client.close();
    co_await impatient.close();
  });
}

TEST(Transport, StreamEndings) {
  run([]() -> boost::asio::awaitable<void> {
    auto p = co_await Pair::make();
    // Short stream: read_exact past the end is "early eof".
    {
      auto s = co_await p.client_conn.open_bi();
      co_await s.send.write_all(std::string_view("ab"));
      co_await s.send.finish();
      auto in = co_await p.server_conn.accept_bi();
      std::array<std::uint8_t, 4> buf{};
      // Starts as a kind that the final check does not accept, so a read that returns without
      // throwing fails the test. The blocks below do the same.
      TransportError::Kind kind = TransportError::Kind::failed;
      try {
        co_await in.recv.read_exact(buf);
      } catch (const TransportError& e) {
        kind = e.kind();
        EXPECT_STREQ(e.what(), "early eof");
      }
      EXPECT_EQ(kind, TransportError::Kind::unexpected_end);
    }
    // Reset: the reader sees the code.
    {
      auto s = co_await p.client_conn.open_bi();
      co_await s.send.write_all(std::string_view("abc"));
      auto in = co_await p.server_conn.accept_bi();
      std::array<std::uint8_t, 3> buf{};
      // Reading the bytes first settles that they arrived; a reset may discard data that was not
      // yet delivered, and the error that follows should come from the reset alone.
      co_await in.recv.read_exact(buf);
      s.send.reset(77);
      TransportError::Kind kind = TransportError::Kind::failed;
      std::uint64_t code = 0;
      try {
        co_await in.recv.read_to_end(100);
      } catch (const TransportError& e) {
        kind = e.kind();
        code = e.code();
      }
      EXPECT_EQ(kind, TransportError::Kind::reset);
      EXPECT_EQ(code, 77u);
    }
    // Dropping an unread receive half stops the sender.
    {
      auto s = co_await p.client_conn.open_bi();
      co_await s.send.write_all(std::string_view("head"));
      {
        auto in = co_await p.server_conn.accept_bi();
        std::array<std::uint8_t, 4> buf{};
        co_await in.recv.read_exact(buf);
      }  // the server drops both halves here
      std::vector<std::uint8_t> big(1 << 20, 1);
      TransportError::Kind kind = TransportError::Kind::failed;
      try {
        // The stop takes a moment to reach the client, and writes before that may succeed. Up to
        // 64 MiB is offered, so that the error turns up in one of them.
        for (int i = 0; i < 64; ++i) co_await s.send.write_all(big);
      } catch (const TransportError& e) {
        kind = e.kind();
      }
      EXPECT_EQ(kind, TransportError::Kind::stopped);
      // Neither call may throw, so code that cleans up after a stopped stream needs no special
      // case.
      co_await s.send.acknowledged();  // a stopped stream counts as done
      co_await s.send.finish();
    }
    // read_to_end beyond its limit.
    {
      auto s = co_await p.client_conn.open_bi();
      co_await s.send.write_all(std::string_view("0123456789"));
      co_await s.send.finish();
      auto in = co_await p.server_conn.accept_bi();
      TransportError::Kind kind = TransportError::Kind::failed;
      try {
        // Ten bytes against a limit of five: the read must throw and not return a shortened
        // result.
        co_await in.recv.read_to_end(5);
      } catch (const TransportError& e) {
        kind = e.kind();
      }
      EXPECT_EQ(kind, TransportError::Kind::too_long);
    }
    co_await p.close();
  });
}

TEST(Transport, ClosingTheEndpointEndsEverything) {
  run([]() -> boost::asio::awaitable<void> {
    auto p = co_await Pair::make();
    auto ex = co_await asio::this_coro::executor;
    // Puts an accept in flight around the close, which must wake it instead of leaving it waiting.
    Task<std::optional<Incoming>> pending_accept(ex, [&]() { return p.server.accept(); });
    co_await p.server.close();
    EXPECT_TRUE(p.server.is_closed());
    auto next = co_await pending_accept.get();
    // An empty result, not an exception, is how an accept loop learns that its endpoint has
    // closed.
    EXPECT_FALSE(next.has_value());
    CloseReason seen = co_await p.client_conn.closed();
    EXPECT_EQ(seen.reason, "endpoint closed");
    bool closed = false;
    try {
      // A closed endpoint cannot dial either, although the client it aims at is still open.
      co_await p.server.connect(address_of(p.client), ALPN);
    } catch (const TransportError& e) {
      closed = e.kind() == TransportError::Kind::closed;
    }
    EXPECT_TRUE(closed);
    co_await p.client.close();
  });
}

TEST(SocketAddress, ParsesAndPrints) {
  EXPECT_EQ(SocketAddress::parse("127.0.0.1:7842").to_string(), "127.0.0.1:7842");
  EXPECT_EQ(SocketAddress::parse("[::1]:80").to_string(), "[::1]:80");
  EXPECT_TRUE(SocketAddress::parse("[::1]:80").is_loopback());
  // In turn: no port, IPv6 without brackets, no colon after the bracket, a port one above the
  // maximum of 65535, an empty port, a host name, and IPv4 inside brackets.
  for (const char* bad : {"127.0.0.1", "::1:80", "[::1]80", "1.2.3.4:65536", "1.2.3.4:", "host:80", "[1.2.3.4]:5"}) {
    EXPECT_THROW(SocketAddress::parse(bad), Error) << bad;
  }
}

}  // namespace
}  // namespace tervik::transport
