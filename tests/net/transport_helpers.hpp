// Helpers of the transport tests: a runtime per test, timed waits, a task
// whose result is awaited later, and an echo server.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "core/net/transport/transport.hpp"
#include "core/util/runtime.hpp"

namespace tervik::transport::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

inline constexpr const char* ALPN = "tervik/peer/1";

// ASSERT_* cannot return from a coroutine; this fails the test by throwing.
#define REQUIRE(cond)                                                                           \
  do {                                                                                          \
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

inline EndpointOptions loopback_options(SecretKey key = generate_secret_key()) {
  EndpointOptions o;
  o.secret_key = key;
  o.alpns = {ALPN};
  o.bind = SocketAddress::parse("127.0.0.1:0");
  return o;
}

inline DialAddress address_of(const Endpoint& ep) { return DialAddress{ep.id(), {ep.bound_address()}, {}}; }

inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `done` every few milliseconds until it holds.
// (Coroutines here take their arguments by reference: g++ 12 destroys a
// temporary passed by value to a coroutine inside co_await twice.)
template <typename F>
boost::asio::awaitable<void> wait_until(const F& done) {
  while (!done()) co_await sleep_for(std::chrono::milliseconds(5));
}

// A task started at once whose result is awaited later (co_spawn with
// use_awaitable would start only when awaited).
template <typename T>
class Task {
 public:
  template <typename F>
  Task(asio::any_io_executor ex, F f) : state_(std::make_shared<State>()) {
    asio::co_spawn(ex, std::move(f), [s = state_](std::exception_ptr e, T value) {
      s->error = e;
      if (!e) s->value = std::move(value);
      s->done = true;
    });
  }
  boost::asio::awaitable<T> get() {
    auto finished = [s = state_] { return s->done.load(); };
    co_await wait_until(finished);
    if (state_->error) std::rethrow_exception(state_->error);
    co_return std::move(*state_->value);
  }

 private:
  struct State {
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

// Accepts one connection and echoes every stream back until the connection
// ends.
inline boost::asio::awaitable<void> echo_server(Endpoint& server) {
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
    // (The lambda is a named local: g++ 12 mishandles temporaries in a
    // full-expression that also contains co_await.)
    auto ex = co_await asio::this_coro::executor;
    auto echo = [s = std::move(s)]() mutable -> boost::asio::awaitable<void> {
      auto data = co_await s.recv.read_to_end(std::size_t(1) << 32);
      co_await s.send.write_all(data);
      co_await s.send.finish();
      co_await s.send.acknowledged();
    };
    asio::co_spawn(ex, std::move(echo), asio::detached);
  }
}

}  // namespace tervik::transport::testing
