// TaskScope: the tasks an owner starts, which it can cancel and wait for.
//
// Every task of the scope runs on a strand of its own (or on the executor
// given, which must run one thing at a time: a strand, an io shard) and is
// cancellable through the scope. `cancel()` asks every task to stop at its
// next suspension point and returns at once; `close()` cancels and then
// waits until every task has ended, so that what the tasks use may go
// afterwards. A task that honours cancellation late (it waits out a
// with_timeout first, say) is waited for until it ends.
//
//     TaskScope tasks(executor);
//     tasks.spawn(serve_connection(state, conn));          // started now
//     tasks.spawn(conn_strand, close_victim(victim));      // on that strand
//     ...
//     co_await tasks.close();   // cancelled, and every task has ended
//
// Once cancelled the scope starts nothing more: `spawn` drops the task
// unstarted and returns false. A task's failure ends it and nothing else.
// Destroying the scope cancels it without waiting; the tasks keep what they
// need of it until they have ended.
//
// A scope that is still open when its runtime shuts down is closed by the
// runtime first (see Runtime::shutdown), so an owner that forgets to close
// its scope leaves no task behind that outlives the runtime's threads.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

namespace tervik {

// How long a runtime that shuts down waits for its open scopes' tasks.
inline constexpr std::chrono::milliseconds RUNTIME_SCOPE_CLOSE_LIMIT{2000};

class TaskScope {
 public:
  struct State;

  explicit TaskScope(boost::asio::any_io_executor executor);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  // Starts `task` on a new strand of the scope's executor; false (and the
  // task dropped unstarted) once the scope is cancelled.
  bool spawn(boost::asio::awaitable<void> task);
  // The same on `ex`, which runs one thing at a time (a strand, an io shard).
  bool spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

  // Starts the coroutine that `make()` gives (a lambda with captures, say);
  // `make` lives until the task has ended, so the coroutine may use its
  // captures. The coroutine's value, if any, is dropped.
  template <class F>
  requires std::invocable<F&>
  bool spawn(F make) { return spawn(call_owned(std::move(make))); }
  template <class F>
  requires std::invocable<F&>
  bool spawn(const boost::asio::any_io_executor& ex, F make) { return spawn(ex, call_owned(std::move(make))); }

  // Starts `task` on `ex` (any executor) as a task that the scope waits for
  // but never cancels: for a task that ends by itself within a limit of its
  // own (a dial under with_timeout). False, and the task dropped, once the
  // scope is cancelled.
  bool spawn_uncancelled(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

  // Asks every task to stop; returns at once. Safe from any thread.
  void cancel();

  // Cancels, then waits until every task has ended (at once when none
  // runs). A cancellation of the caller ends only its wait.
  boost::asio::awaitable<void> close();

  // Waits until every task has ended, without cancelling them.
  boost::asio::awaitable<void> join();

  // Tasks started and not yet ended.
  std::size_t running() const;
  // Whether cancel() or close() was called.
  bool cancelled() const;

  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

 private:
  template <class F>
  static boost::asio::awaitable<void> call_owned(F make) {
    co_await make();
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

namespace detail {
// Cancels every scope made on `ctx` that is still open and waits up to
// `limit` for their tasks to end (Runtime::shutdown runs it on `ctx`).
boost::asio::awaitable<void> close_open_scopes(boost::asio::execution_context& ctx, std::chrono::milliseconds limit);
// Whether a scope was ever made on `ctx`.
bool has_scopes(boost::asio::execution_context& ctx);
}  // namespace detail

}  // namespace tervik
