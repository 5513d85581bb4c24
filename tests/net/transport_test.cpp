// Loopback tests of the QUIC peer transport.
#include "core/net/transport/transport.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/util/runtime.hpp"

namespace tervik::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr const char* ALPN = "tervik/peer/1";

// ASSERT_* cannot return from a coroutine; this fails the test by throwing.
#define REQUIRE(cond)                                                           \
  do {                                                                          \
    if (!(cond)) throw std::runtime_error(fmt::format("{}:{}: {}", __FILE__, __LINE__, #cond)); \
  } while (0)

// Runs `body` on a multi-threaded runtime and waits for it (at most `limit`).
template <typename F>
void run(F body, std::chrono::seconds limit = 60s) {
  Runtime rt(4, 2);
  auto fut = asio::co_spawn(rt.executor(), std::move(body), asio::use_future);
  ASSERT_EQ(fut.wait_for(limit), std::future_status::ready) << "test timed out";
  fut.get();
}

EndpointOptions loopback_options(SecretKey key = generate_secret_key()) {
  EndpointOptions o;
  o.secret_key = key;
  o.alpns = {ALPN};
  o.bind = SocketAddress::parse("127.0.0.1:0");
  return o;
}

DialAddress address_of(const Endpoint& ep) { return DialAddress{ep.id(), {ep.bound_address()}, {}}; }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Accepts one connection and echoes every stream back until the connection
// ends.
asio::awaitable<void> echo_server(Endpoint& server) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return;
  Connection conn = co_await incoming->accept();
  for (;;) {
    BiStream s;
    try {
      s = co_await conn.accept_bi();
    } catch (const TransportError&) {
      co_return;
    }
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [s = std::move(s)]() mutable -> asio::awaitable<void> {
          auto data = co_await s.recv.read_to_end(std::size_t(1) << 32);
          co_await s.send.write_all(data);
          co_await s.send.finish();
          co_await s.send.acknowledged();
        },
        asio::detached);
  }
}

TEST(Transport, EchoOverOneStreamWithMutualKeys) {
  run([]() -> asio::awaitable<void> {
    auto client_key = generate_secret_key();
    auto server = co_await Endpoint::bind(loopback_options());
    auto client = co_await Endpoint::bind(loopback_options(client_key));
    auto ex = co_await asio::this_coro::executor;
    std::optional<PublicKey> seen_by_server;
    auto serve = [&]() -> asio::awaitable<void> {
      auto incoming = co_await server.accept();
      Connection conn = co_await incoming->accept();
      seen_by_server = conn.remote_key();
      auto s = co_await conn.accept_bi();
      auto data = co_await s.recv.read_to_end(1 << 20);
      co_await s.send.write_all(data);
      co_await s.send.finish();
      co_await s.send.acknowledged();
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
    EXPECT_EQ(seen_by_server, public_key_of(client_key));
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

}  // namespace
}  // namespace tervik::transport
