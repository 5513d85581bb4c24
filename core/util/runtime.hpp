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
// callable is rethrown in the coroutine.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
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
}  // namespace detail

// Runs `fn` on `pool` and completes on the caller's executor with its result.
//
// g++ 12 destroys non-trivial temporaries of a full-expression that holds a
// co_await twice, so the operation is started with a callable that holds
// pointers only, and the result stays in this frame. Callers pass callables
// that capture by reference for the same reason.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(asio::thread_pool& pool, F fn) {
  detail::BlockingResult<R> result;
  detail::BlockingResult<R>* out = &result;
  F* work = &fn;
  asio::thread_pool* blocking = &pool;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [blocking, work, out](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(*blocking, [ex, work, out, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              (*work)();
            } else {
              out->value.emplace((*work)());
            }
          } catch (...) {
            out->error = std::current_exception();
          }
          asio::dispatch(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (result.error) std::rethrow_exception(result.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result.value);
}

// Same, on the current runtime's blocking pool.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(F fn) {
  return run_blocking<F, R>(Runtime::current().blocking_pool(), std::move(fn));
}

}  // namespace tervik
