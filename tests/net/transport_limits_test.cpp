// How many streams one connection carries at once, the credit that
// long-lived streams leave to short ones, and how a connection tells that
// its peer was heard.
#include <gtest/gtest.h>

#include <vector>

#include "net/transport_helpers.hpp"

namespace tervik::transport {
namespace {

using namespace testing;

// Echoes each stream's bytes as they come, for as long as it stays open.
boost::asio::awaitable<void> live_echo_server(Endpoint& server) {
  // Accept yields nothing once the endpoint is closed, so a server that is closed before a dial
  // ends here quietly.
  auto incoming = co_await server.accept();
  if (!incoming) co_return;
  Connection conn = co_await incoming->accept();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    BiStream s;
    try {
      s = co_await conn.accept_bi();
    } catch (const TransportError&) {
      co_return;
    }
    // The closure owns the stream, so the stream lives as long as its echo coroutine and does not
    // depend on the next turn of the accept loop.
    auto echo = [s = std::move(s)]() mutable -> boost::asio::awaitable<void> {
      try {
        std::uint8_t buf[256];
        for (;;) {
          std::size_t n = co_await s.recv.read_some(buf);
          // Zero bytes means the peer finished its half; until then the loop sends back whatever
          // arrived, in pieces of at most 256 bytes.
          if (n == 0) break;
          co_await s.send.write_all(std::span<const std::uint8_t>(buf, n));
        }
        co_await s.send.finish();
      } catch (const std::exception&) {
      }
    };
    asio::co_spawn(ex, std::move(echo), asio::detached);
  }
}

TEST(TransportLimits, AThousandStreamsStayOpenAtOnceAndEachEchoes) {
  run([]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = co_await Endpoint::bind(loopback_options());
    auto client = co_await Endpoint::bind(loopback_options());
    auto serving = [&server]() -> boost::asio::awaitable<void> { co_await live_echo_server(server); };
    asio::co_spawn(ex, serving, asio::detached);
    Connection conn = co_await client.connect(address_of(server), ALPN);
    auto heard = conn.last_heard();
    REQUIRE(std::chrono::steady_clock::now() - heard < 5s);

    constexpr int STREAMS = 1000;
    std::vector<BiStream> open;
    for (int i = 0; i < STREAMS; ++i) {
      auto opening = conn.open_bi();
      // The race yields index 0 when the open wins and index 1 when the five seconds run out
      // first.
      auto s = co_await (std::move(opening) || sleep_for(5s));
      REQUIRE(s.index() == 0);  // no stream waits for the peer's limit
      // Keeping the stream in the vector is what holds it open; a local dropped after its turn
      // would never bring 1000 together.
      open.push_back(std::move(std::get<0>(s)));
      std::string line = fmt::format("stream {}\n", i);
      co_await open.back().send.write_all(std::string_view(line));
    }
    for (int i = 0; i < STREAMS; ++i) {
      std::string want = fmt::format("stream {}\n", i);
      std::vector<std::uint8_t> got(want.size());
      // The send halves are not finished, so the echo has no end to wait for; the read asks for
      // exactly the length of the line instead.
      co_await open[i].recv.read_exact(got);
      REQUIRE(std::string(got.begin(), got.end()) == want);
    }
    co_await client.close();
    co_await server.close();
  });
}

TEST(TransportLimits, StreamsThatKeepCreditBackWaitWhileOthersStillOpen) {
  run([]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = co_await Endpoint::bind(loopback_options());
    auto client = co_await Endpoint::bind(loopback_options());
    auto serving = [&server]() -> boost::asio::awaitable<void> { co_await live_echo_server(server); };
    asio::co_spawn(ex, serving, asio::detached);
    Connection conn = co_await client.connect(address_of(server), ALPN);
    std::uint64_t left = co_await conn.streams_left();
    // This also keeps the later left - 1 and left - 2 from wrapping below zero.
    REQUIRE(left >= 1000);

    // Keeping back everything that is left, the open waits; without, it
    // opens at once.
    auto held_back = conn.open_bi(left);
    auto waited = co_await (std::move(held_back) || sleep_for(300ms));
    REQUIRE(waited.index() == 1);
    auto plain = conn.open_bi();
    auto opened = co_await (std::move(plain) || sleep_for(5s));
    REQUIRE(opened.index() == 0);
    // The abandoned open used up no credit: only the plain one counts. With 1000 left at first,
    // 999 remain, and an open that keeps back 998 still fits.
    REQUIRE(co_await conn.streams_left() == left - 1);
    auto within = conn.open_bi(left - 2);
    auto fits = co_await (std::move(within) || sleep_for(5s));
    REQUIRE(fits.index() == 0);
    co_await client.close();
    co_await server.close();
  });
}

}  // namespace
}  // namespace tervik::transport
