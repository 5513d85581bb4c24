// Runtime: the process's one async runtime.
//
// An Asio io_context driven by a set of worker threads (one per available
// processor by default; a command of the command line needs one), plus a
// separate pool for blocking work (file and process calls) so that it never
// stalls the async threads. The pool starts a thread only when a job finds
// none idle, up to its limit, and a thread ends after BLOCKING_IDLE_LINGER
// without work, so a short command that never blocks starts none.
//
//     auto text = co_await run_blocking([&] { return read_file(path); });
//
// A command of the command line runs its loop on its main thread:
//
//     Runtime rt(Runtime::CALLER_RUNS_LOOP);
//     auto done = asio::co_spawn(rt.executor(), command(), asio::use_future);
//     rt.run_until(done);   // rethrows the command's failure
//
// A server asks for io shards besides: event loops of their own, each an
// io_context run by exactly one thread. What is placed on one shard runs on
// its thread only, so a hand-off between two objects of the same shard (a
// terminal's output to the connection of its viewer, say) is a call on that
// thread rather than a wake of another one, and no lock or strand is
// needed between them. `next_io_executor` spreads work over the shards:
//
//     Runtime rt(0, DEFAULT_BLOCKING_THREADS, 4);
//     auto ex = rt.next_io_executor();   // shard 0, 1, 2, 3, 0, ...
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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tervik {

namespace asio = boost::asio;

// How long a thread of the blocking pool waits for a job before it ends.
constexpr std::chrono::milliseconds BLOCKING_IDLE_LINGER{30000};  // ms
// Threads of the blocking pool at most, unless a runtime says otherwise.
constexpr unsigned DEFAULT_BLOCKING_THREADS = 16;

// The pool for blocking work (see the header). Jobs run in the order they
// were posted, each on whichever pool thread is free.
class BlockingPool {
 public:
  // At most `limit` threads (at least one); none is started here.
  explicit BlockingPool(unsigned limit, std::chrono::milliseconds linger = BLOCKING_IDLE_LINGER);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` (a callable taking nothing, maybe move-only), starting a
  // thread when none is idle and the limit allows. Throws the system error
  // when no thread runs and none can be started. After `join` a job is
  // dropped unrun.
  template <typename F>
  void post(F job) {
    post_job(std::make_unique<JobOf<F>>(std::move(job)));
  }

  // Lets every thread finish the jobs queued, then waits for all of them to
  // end. Later posts are dropped.
  void join();

  // Threads alive now, and those of them waiting for a job.
  unsigned threads() const;
  unsigned idle_threads() const;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct JobOf final : Job {
    explicit JobOf(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable work;   // a job came, or the pool is joining
    std::condition_variable ended;  // a thread ended
    std::deque<std::unique_ptr<Job>> jobs;
    unsigned limit = 1;
    unsigned threads = 0;  // alive
    unsigned idle = 0;     // waiting for a job
    bool joining = false;
    std::chrono::milliseconds linger{0};
  };

  void post_job(std::unique_ptr<Job> job);
  static void run_thread(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// Makes the reactor of `io` now (on Linux its epoll, eventfd and timer
// descriptors) rather than with its first socket or descriptor, so that a
// loop's own descriptors are there from its start.
void prepare_reactor(asio::io_context& io);

class Runtime {
 public:
  // For `workers`: no async thread of the runtime's own; the thread that
  // calls `run_until` runs the loop (a command of the command line).
  static constexpr unsigned CALLER_RUNS_LOOP = ~0u;

  // `workers` async threads (0: one per available processor, at least one)
  // and at most `blocking_threads` threads for blocking work.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = DEFAULT_BLOCKING_THREADS, unsigned io_shards = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() noexcept { return io_; }

  // Waits until `done` is ready, then gives its value (or throws its
  // failure). A runtime without async threads of its own (CALLER_RUNS_LOOP)
  // runs its loop on the calling thread meanwhile; a handler's failure is
  // thrown here then.
  template <typename T>
  T run_until(std::future<T>& done) {
    if (threads_.empty()) {
      while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (io_.run_one() == 0) break;  // stopped
      }
    }
    return done.get();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking_pool() noexcept { return blocking_; }

  // The io shards (none unless asked for).
  std::size_t io_shard_count() const noexcept { return shards_.size(); }
  // The next io shard's executor in turn; the main executor when there are
  // no shards.
  asio::any_io_executor next_io_executor();
  // Whether `ex` is the executor of one of the io shards.
  bool is_io_shard(const asio::any_io_executor& ex) const noexcept;

  // Closes the task scopes still open on the runtime's executors (waiting
  // up to RUNTIME_SCOPE_CLOSE_LIMIT for their tasks, see task_scope.hpp),
  // lets the async threads and the io shards run until nothing holds work
  // on them any more (an operation on an endpoint's thread that a task
  // waits for hands its outcome back first; a second at most), stops them
  // and waits for them, then waits for the blocking pool to finish the jobs
  // it has. Called by the destructor.
  void shutdown();

  // The runtime of this process, once one exists (for code far from main
  // that needs the blocking pool).
  static Runtime& current();

 private:
  void close_open_scopes();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
  struct Shard {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<std::size_t> next_shard_{0};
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
boost::asio::awaitable<R> unwrap_blocking(boost::asio::awaitable<BlockingResult<R>> op) {
  auto result = co_await std::move(op);
  if (result.error) std::rethrow_exception(result.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result.value);
}

// Posts `fn` to `pool` and hands its outcome to `handler` on `ex`.
template <typename R, typename F, typename Handler>
void post_blocking(BlockingPool& pool, asio::any_io_executor ex, F fn, Handler handler) {
  pool.post([ex = std::move(ex), fn = std::move(fn), handler = std::move(handler)]() mutable {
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
    asio::dispatch(ex,
                   [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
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
boost::asio::awaitable<R> run_blocking(BlockingPool& pool, F&& fn) {
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>,
                "name a callable that owns data before passing it to run_blocking");
  return detail::unwrap_blocking<R>(
      asio::async_initiate<const asio::use_awaitable_t<>, void(detail::BlockingResult<R>)>(
          [&pool](auto handler, std::decay_t<F> job) {
            auto ex = asio::get_associated_executor(handler);
            detail::post_blocking<R>(pool, std::move(ex), std::move(job), std::move(handler));
          },
          asio::use_awaitable, std::move(fn)));
}

// Same, on the current runtime's blocking pool.
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
boost::asio::awaitable<R> run_blocking(F&& fn) {
  return run_blocking<F, R>(Runtime::current().blocking_pool(), std::forward<F>(fn));
}

// Runs `fn` on a new thread of its own and completes on the caller's
// executor with its result; the same rules for `fn` as for run_blocking. A
// thread that cannot be started is the failure.
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
boost::asio::awaitable<R> run_on_own_thread(F&& fn) {
  static_assert(std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>,
                "name a callable that owns data before passing it to run_on_own_thread");
  return detail::unwrap_blocking<R>(
      asio::async_initiate<const asio::use_awaitable_t<>, void(detail::BlockingResult<R>)>(
          [](auto handler, std::decay_t<F> job) {
            auto ex = asio::get_associated_executor(handler);
            detail::start_own_thread<R>(std::move(ex), std::move(job), std::move(handler));
          },
          asio::use_awaitable, std::move(fn)));
}

}  // namespace tervik
