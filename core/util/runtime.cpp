#include "core/util/runtime.hpp"

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_future.hpp>

#include "core/util/error.hpp"
#include "core/util/task_scope.hpp"

namespace tervik {

namespace {
std::atomic<Runtime*> current_runtime{nullptr};

// How long a runtime that shuts down lets the work that others still hold
// on its executors end before it stops its threads regardless.
constexpr std::chrono::milliseconds RUNTIME_DRAIN_LIMIT{1000};
}  // namespace

// --- blocking pool ------------------------------------------------------------

BlockingPool::BlockingPool(unsigned limit, std::chrono::milliseconds linger) : state_(std::make_shared<State>()) {
  state_->limit = limit == 0 ? 1 : limit;
  state_->linger = linger;
}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::post_job(std::unique_ptr<Job> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->joining) return;  // dropped, with the lock released first
  state_->jobs.push_back(std::move(job));
  if (state_->idle > state_->jobs.size() - 1) {
    lock.unlock();
    state_->work.notify_one();
    return;
  }
  if (state_->threads >= state_->limit) return;  // a busy thread takes it next
  ++state_->threads;
  try {
    std::thread(run_thread, state_).detach();
  } catch (const std::system_error& e) {
    --state_->threads;
    if (state_->threads == 0) {
      state_->jobs.pop_back();
      throw system_error(e.code().value()).context("starting a thread for blocking work");
    }
  }
}

void BlockingPool::run_thread(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->jobs.empty()) {
      if (state->joining) break;
      ++state->idle;
      bool woken = state->work.wait_for(lock, state->linger, [&] { return !state->jobs.empty() || state->joining; });
      --state->idle;
      if (!woken) break;  // idle for the whole linger time
      continue;
    }
    std::unique_ptr<Job> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
  --state->threads;
  state->ended.notify_all();
}

void BlockingPool::join() {
  std::unique_lock lock(state_->mutex);
  state_->joining = true;
  state_->work.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
  // Jobs that no thread could take (none was started) are dropped here.
  auto dropped = std::move(state_->jobs);
  lock.unlock();
}

unsigned BlockingPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

unsigned BlockingPool::idle_threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

// --- runtime ------------------------------------------------------------------

void prepare_reactor(asio::io_context& io) {
  // An I/O object brings the reactor into being; this one is never opened.
  asio::posix::stream_descriptor unused(io);
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads, unsigned io_shards)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
  if (workers == CALLER_RUNS_LOOP)
    workers = 0;
  else if (workers == 0)
    workers = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
  shards_.reserve(io_shards);
  for (unsigned i = 0; i < io_shards; ++i) {
    auto shard = std::make_unique<Shard>();
    prepare_reactor(shard->io);
    shard->thread = std::thread([io = &shard->io] { io->run(); });
    shards_.push_back(std::move(shard));
  }
  Runtime* expected = nullptr;
  current_runtime.compare_exchange_strong(expected, this);
}

Runtime::~Runtime() { shutdown(); }

namespace {

boost::asio::awaitable<void> close_scopes_of(std::vector<asio::execution_context*> contexts) {
  for (auto* ctx : contexts) co_await detail::close_open_scopes(*ctx, RUNTIME_SCOPE_CLOSE_LIMIT);
}

}  // namespace

void Runtime::close_open_scopes() {
  std::vector<asio::execution_context*> contexts;
  if (detail::has_scopes(io_)) contexts.push_back(&io_);
  for (auto& shard : shards_) {
    if (detail::has_scopes(shard->io)) contexts.push_back(&shard->io);
  }
  if (contexts.empty() || io_.stopped()) return;
  auto done = asio::co_spawn(io_, close_scopes_of(std::move(contexts)), asio::use_future);
  // Each context's scopes get their limit; a little more for the hops.
  auto deadline = std::chrono::steady_clock::now() + RUNTIME_SCOPE_CLOSE_LIMIT * (1 + shards_.size()) +
                  std::chrono::milliseconds(100);
  if (threads_.empty()) {
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      if (io_.run_one_until(deadline) == 0 && io_.stopped()) break;
    }
  } else {
    done.wait_until(deadline);
  }
}

void Runtime::shutdown() {
  if (stopped_) return;
  // Before the threads stop: what the open scopes' tasks wait on (another
  // thread's I/O, say) must not complete into a runtime that is gone.
  close_open_scopes();
  stopped_ = true;
  // The threads run on until nothing holds work on their executors any
  // more (the io_context stops by itself then), within RUNTIME_DRAIN_LIMIT.
  // An operation that a task of this runtime waits for on another thread's
  // event loop (an endpoint's thread) holds such work until its outcome is
  // handed back: stopped at once, the runtime would be gone when that
  // outcome comes, and its end would be counted against whatever object
  // the memory holds by then (the next runtime of a test, whose threads
  // then stopped with their work still to do).
  guard_.reset();
  for (auto& shard : shards_) shard->guard.reset();
  auto drained = [&] {
    if (!threads_.empty() && !io_.stopped()) return false;
    for (auto& shard : shards_) {
      if (!shard->io.stopped()) return false;
    }
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + RUNTIME_DRAIN_LIMIT;
  while (!drained() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  io_.stop();
  for (auto& shard : shards_) shard->io.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (auto& shard : shards_) {
    if (shard->thread.joinable()) shard->thread.join();
  }
  blocking_.join();
  Runtime* self = this;
  current_runtime.compare_exchange_strong(self, nullptr);
}

asio::any_io_executor Runtime::next_io_executor() {
  if (shards_.empty()) return io_.get_executor();
  return shards_[next_shard_.fetch_add(1, std::memory_order_relaxed) % shards_.size()]->io.get_executor();
}

bool Runtime::is_io_shard(const asio::any_io_executor& ex) const noexcept {
  auto* io = ex.target<asio::io_context::executor_type>();
  if (!io) return false;
  for (const auto& shard : shards_) {
    if (&io->context() == &shard->io) return true;
  }
  return false;
}

Runtime& Runtime::current() {
  Runtime* rt = current_runtime.load();
  if (!rt) throw std::logic_error("no runtime in this process");
  return *rt;
}

}  // namespace tervik
