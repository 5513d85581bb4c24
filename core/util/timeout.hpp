// with_timeout: an async operation raced against a time limit.
//
// The operation and a timer run side by side; whichever completes first
// wins and the other is cancelled. The operation's failure, when it comes
// first, is rethrown; the limit passing first gives nothing.
//
//     auto op = endpoint.connect(addr, alpn);              // name it first
//     std::optional<Connection> c = co_await with_timeout(op, 12s);
//     if (!c) fail("timed out connecting to {}", short_id);
//
// The operation is taken by reference (g++ 12 destroys a temporary passed
// by value to a coroutine within a co_await expression twice), so name it
// first; it is consumed.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tervik {

// Runs `op` for at most `limit`: its value, or nothing when the limit passed
// first.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T>& op,
                                                      std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] != 0) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(value));
}

// The same for an operation without a value: true when it completed.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void>& op,
                                                 std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] != 0) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace tervik
