// run_on: awaits a task that runs on an executor of its own (a strand, one
// thread's I/O context).
//
// The task is started with spawn_cancellable, so its cancellation state
// lives in a signal that outlives the task's last step, and the caller waits
// on a channel: no handler of the caller's cancellation slot is installed by
// the task's start or cleared by its end. (Awaiting the task through
// `co_spawn(ex, task, use_awaitable)` hands the caller's slot across
// executors, and a task that ends through its own failure can then leave the
// caller clearing a handler that is gone.) A cancellation of the caller is
// passed on to the task, on the task's executor, and waited out: when
// run_on returns the task has ended, so it may refer to the caller's locals.
// The caller's cancellation state is left as it was (still cancelled).
//
//     auto loop = accept_loop(listener, shared);   // name it first
//     co_await run_on(strand, loop);                // rethrows its failure
//
// The task is taken by reference (g++ 12 destroys a temporary passed by
// value to a coroutine within a co_await expression twice); it is consumed.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/spawn.hpp"

namespace tervik {

namespace detail {

// What the task and its waiting caller share.
template <class T>
struct RunOn {
  using Events = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit RunOn(const boost::asio::any_io_executor& caller) : events(caller, 1) {}

  boost::asio::cancellation_signal cancel;  // emitted on the task's executor only
  Events events;                            // one event: the task ended
  std::atomic<bool> finished{false};        // set before the event is sent
  std::optional<T> value;
  std::exception_ptr error;
};

template <>
struct RunOn<void> {
  using Events = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit RunOn(const boost::asio::any_io_executor& caller) : events(caller, 1) {}

  boost::asio::cancellation_signal cancel;
  Events events;
  std::atomic<bool> finished{false};
  std::exception_ptr error;
};

template <class T>
boost::asio::awaitable<void> run_on_body(std::shared_ptr<RunOn<T>> run, boost::asio::awaitable<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      run->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    run->error = std::current_exception();
  }
  run->finished = true;
  run->events.try_send(boost::system::error_code{});
}

// Starts `task` on `ex` and waits until it has ended (see run_on).
template <class T, class Executor>
boost::asio::awaitable<void> run_to_end(const Executor& ex, const std::shared_ptr<RunOn<T>>& run,
                                        boost::asio::awaitable<T>& task) {
  namespace asio = boost::asio;
  spawn_cancellable(ex, run_on_body<T>(run, std::move(task)), run);
  std::exception_ptr cancelled;
  try {
    co_await run->events.async_receive(asio::use_awaitable);
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (!run->finished) {
    asio::post(ex, [run] { run->cancel.emit(asio::cancellation_type::terminal); });
    // The end is waited for beyond the caller's cancellation, which stays
    // as it is for the caller to see afterwards: the wait is not
    // cancellable, and a cancelled state throws nothing meanwhile. (The
    // event that the cancelled wait missed is still in the channel.)
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!run->finished) {
      co_await run->events.async_receive(
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    }
    co_await asio::this_coro::throw_if_cancelled(throwing);
  }
  if (run->error) std::rethrow_exception(run->error);
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace detail

// Runs `task` on `ex` and waits for it to end: its value, or its failure
// rethrown. When the caller is cancelled the task is cancelled too, and its
// end is still waited for; the task's own failure (or, when it ended without
// one, the caller's cancellation) is then thrown.
template <class T, class Executor>
boost::asio::awaitable<T> run_on(const Executor& ex, boost::asio::awaitable<T>& task) {
  auto caller = co_await boost::asio::this_coro::executor;
  auto run = std::make_shared<detail::RunOn<T>>(caller);
  co_await detail::run_to_end<T>(ex, run, task);
  if constexpr (!std::is_void_v<T>) co_return std::move(*run->value);
}

}  // namespace tervik
