// Runtime: the process's one async runtime.
//
// An Asio io_context driven by a set of worker threads (one per available
// processor by default), plus a separate thread pool for blocking work (file
// and process calls) so that it never stalls the async threads.
//
//     Runtime rt;
//     auto text = co_await run_blocking([&] { return read_file(path); });
//
// `run_blocking` runs a callable on the blocking pool and resumes the calling
// coroutine on its own executor with the result; an exception thrown by the
// callable is rethrown in the coroutine. `run_on_own_thread` does the same on
// a thread started for the one job, for work that must not queue behind the
// pool (the stop sequence) or whose length the outside world decides (the
// diagnostics):
//
//     auto report = co_await run_on_own_thread([&] { return slow_checks(); });
//
// A g++ 12 fault shapes how coroutines are written here: a lambda temporary
// that owns data (captures by value) inside a co_await expression is
// destroyed twice. Name such a lambda in a variable first.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tervik {

namespace asio = boost::asio;

class Runtime {
 public:
  // `workers` async threads (0: one per available processor, at least one)
  // and `blocking_threads` threads for blocking work.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 16);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() noexcept { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() noexcept { return blocking_; }

  // Stops the async threads and waits for them, then waits for the blocking
  // pool to finish the jobs it has. Called by the destructor.
  void shutdown();

  // The runtime of this process, once one exists (for code far from main
  // that needs the blocking pool).
  static Runtime& current();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

namespace detail {
template <typename R>
struct BlockingResult {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct BlockingResult<void> {
  std::exception_ptr error;
};

// Awaits a blocking job's outcome and turns it into a value or an exception.
// Takes only the operation (no user objects), so it is safe as a coroutine.
template <typename R>
asio::awaitable<R> unwrap_blocking(asio::awaitable<BlockingResult<R>> op) {
  auto result = co_await std::move(op);
  if (result.error) std::rethrow_exception(result.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result.value);
}

// Posts `fn` to `pool` and hands its outcome to `handler` on `ex`.
template <typename R, typename F, typename Handler>
void post_blocking(asio::thread_pool& pool, asio::any_io_executor ex, F fn, Handler handler) {
  asio::post(pool, [ex = std::move(ex), fn = std::move(fn), handler = std::move(handler)]() mutable {
    detail::BlockingResult<R> r;
    try {
      // The job is gone before the caller resumes.
      F job = std::move(fn);
      if constexpr (std::is_void_v<R>) {
        job();
      } else {
        r.value.emplace(job());
      }
    } catch (...) {
      r.error = std::current_exception();
    }
    asio::dispatch(ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
  });
}

// What a job on its own thread needs: kept by the thread, and by the
// starter until the thread runs, so a thread that cannot be started still
// completes the caller.
template <typename R, typename F, typename Handler>
struct OwnThreadJob {
  asio::any_io_executor ex;
  std::optional<F> fn;
  std::optional<Handler> handler;

  void complete(BlockingResult<R> r) {
    asio::dispatch(ex, [h = std::move(*handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }
};

// Starts a thread that runs `fn` and hands its outcome to `handler` on `ex`.
template <typename R, typename F, typename Handler>
void start_own_thread(asio::any_io_executor ex, F fn, Handler handler) {
  auto job = std::make_shared<OwnThreadJob<R, F, Handler>>();
  job->ex = std::move(ex);
  job->fn.emplace(std::move(fn));
  job->handler.emplace(std::move(handler));
  try {
    std::thread([job] {
      BlockingResult<R> r;
      try {
        F work = std::move(*job->fn);
        job->fn.reset();
        if constexpr (std::is_void_v<R>) {
          work();
        } else {
          r.value.emplace(work());
        }
      } catch (...) {
        r.error = std::current_exception();
      }
      job->complete(std::move(r));
    }).detach();
  } catch (...) {
    BlockingResult<R> r;
    r.error = std::current_exception();
    job->complete(std::move(r));
  }
}

}  // namespace detail

// Runs `fn` on `pool` and completes on the caller's executor with its result.
//
// `fn` is moved into the job, also when it is passed as an lvalue. A
// temporary callable must be trivially destructible (a lambda capturing by
// reference): g++ 12 destroys closure temporaries of a co_await expression
// twice, so a lambda that owns data is named first and then passed:
//
//     auto job = [text = std::move(text)] { return write(text); };
//     co_await run_blocking(job);
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
asio::awaitable<R> run_blocking(asio::thread_pool& pool, F&& fn) {
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>,
                "name a callable that owns data before passing it to run_blocking");
  return detail::unwrap_blocking<R>(asio::async_initiate<const asio::use_awaitable_t<>, void(detail::BlockingResult<R>)>(
      [&pool](auto handler, std::decay_t<F> job) {
        auto ex = asio::get_associated_executor(handler);
        detail::post_blocking<R>(pool, std::move(ex), std::move(job), std::move(handler));
      },
      asio::use_awaitable, std::move(fn)));
}

// Same, on the current runtime's blocking pool.
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
asio::awaitable<R> run_blocking(F&& fn) {
  return run_blocking<F, R>(Runtime::current().blocking_pool(), std::forward<F>(fn));
}

// Runs `fn` on a new thread of its own and completes on the caller's
// executor with its result; the same rules for `fn` as for run_blocking. A
// thread that cannot be started is the failure.
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
asio::awaitable<R> run_on_own_thread(F&& fn) {
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>,
                "name a callable that owns data before passing it to run_on_own_thread");
  return detail::unwrap_blocking<R>(asio::async_initiate<const asio::use_awaitable_t<>, void(detail::BlockingResult<R>)>(
      [](auto handler, std::decay_t<F> job) {
        auto ex = asio::get_associated_executor(handler);
        detail::start_own_thread<R>(std::move(ex), std::move(job), std::move(handler));
      },
      asio::use_awaitable, std::move(fn)));
}

}  // namespace tervik
