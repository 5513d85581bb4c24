// with_timeout: an async operation raced against a time limit.
//
// The operation runs as a task of its own beside a timer. When it completes
// first, its value (or its failure, rethrown) is the result; when the limit
// passes first, the operation is cancelled, waited for, and the result is
// nothing. Either way the operation has ended when with_timeout returns, so
// it may refer to the caller's locals. The operation must honour
// cancellation (every Asio and transport operation does); one that does not
// holds with_timeout until it ends on its own.
//
//     auto op = endpoint.connect(addr, alpn);              // name it first
//     std::optional<Connection> c = co_await with_timeout(op, 12s);
//     if (!c) fail("timed out connecting to {}", short_id);
//
// The operation is taken by reference (g++ 12 destroys a temporary passed
// by value to a coroutine within a co_await expression twice), so name it
// first; it is consumed.
//
// (Asio's own race of two operations, a parallel group of co_spawn'ed
// coroutines, hands a cancellation across executors through a pointer that
// can outlive its target when the operation completes at that moment; the
// signal here is shared by both sides instead.)
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/spawn.hpp"

namespace tervik {

namespace detail {

// What the operation's task and the waiting caller share.
template <class T>
struct TimedRun {
  using Events = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

  explicit TimedRun(const boost::asio::any_io_executor& ex) : strand(boost::asio::make_strand(ex)), events(ex, 2) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;  // where the operation runs
  boost::asio::cancellation_signal cancel;                   // emitted on `strand` only
  Events events;                                             // true: the operation ended; false: the limit passed
  std::atomic<bool> finished{false};                         // set before the operation's event is sent
  std::optional<T> value;
  std::exception_ptr error;
};

template <>
struct TimedRun<void> {
  using Events = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

  explicit TimedRun(const boost::asio::any_io_executor& ex) : strand(boost::asio::make_strand(ex)), events(ex, 2) {}

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal cancel;
  Events events;
  std::atomic<bool> finished{false};
  std::exception_ptr error;
};

template <class T>
boost::asio::awaitable<void> run_timed(std::shared_ptr<TimedRun<T>> run, boost::asio::awaitable<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
    } else {
      run->value.emplace(co_await std::move(op));
    }
  } catch (...) {
    run->error = std::current_exception();
  }
  run->finished = true;
  run->events.try_send(boost::system::error_code{}, true);
}

// Runs `op` beside a timer; true when it ended first. `run` holds its
// outcome.
template <class T>
boost::asio::awaitable<bool> race_timer(const std::shared_ptr<TimedRun<T>>& run, boost::asio::awaitable<T>& op,
                                        std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  spawn_cancellable(run->strand, run_timed<T>(run, std::move(op)), run);
  asio::steady_timer timer(ex, limit);
  timer.async_wait([run](boost::system::error_code ec) {
    if (!ec) run->events.try_send(boost::system::error_code{}, false);
  });
  auto stop = [&run] { asio::post(run->strand, [run] { run->cancel.emit(asio::cancellation_type::terminal); }); };
  bool ended = false;
  std::exception_ptr cancelled;
  try {
    ended = co_await run->events.async_receive(asio::use_awaitable);
  } catch (...) {
    // This caller was cancelled: the operation is, too.
    cancelled = std::current_exception();
  }
  timer.cancel();
  if (ended) co_return true;
  stop();
  // Whatever happens, the operation has ended before this returns: further
  // cancellations of this caller only make it wait on. (The flag is read
  // again after every wake: an event that a cancelled wait lost still shows
  // there.)
  while (!run->finished) {
    co_await asio::this_coro::reset_cancellation_state();
    try {
      co_await run->events.async_receive(asio::use_awaitable);
    } catch (...) {
      if (!cancelled) cancelled = std::current_exception();
    }
  }
  if (cancelled) std::rethrow_exception(cancelled);
  co_return false;
}

}  // namespace detail

// Runs `op` for at most `limit`: its value, or nothing when the limit passed
// first.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T>& op,
                                                      std::chrono::steady_clock::duration limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto run = std::make_shared<detail::TimedRun<T>>(ex);
  bool ended = co_await detail::race_timer(run, op, limit);
  if (!ended) co_return std::nullopt;
  if (run->error) std::rethrow_exception(run->error);
  co_return std::move(run->value);
}

// The same for an operation without a value: true when it completed.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void>& op,
                                                 std::chrono::steady_clock::duration limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto run = std::make_shared<detail::TimedRun<void>>(ex);
  bool ended = co_await detail::race_timer(run, op, limit);
  if (!ended) co_return false;
  if (run->error) std::rethrow_exception(run->error);
  co_return true;
}

}  // namespace tervik
