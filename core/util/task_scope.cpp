#include "core/util/task_scope.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include "core/util/notify.hpp"
#include "core/util/spawn.hpp"
#include "core/util/timeout.hpp"

namespace tervik {

namespace asio = boost::asio;

namespace detail {

// One task of a scope. It goes when the task has fully ended (its
// completion handler holds it), and its going is the task's end.
struct Entry {
  std::shared_ptr<TaskScope::State> scope;
  asio::any_io_executor executor;
  asio::cancellation_signal cancel;  // used on `executor` only
  bool cancelled = false;            // on `executor` only

  Entry(std::shared_ptr<TaskScope::State> s, asio::any_io_executor ex) : scope(std::move(s)), executor(std::move(ex)) {}
  ~Entry();
};

}  // namespace detail

using detail::Entry;

struct TaskScope::State {
  std::mutex mutex;
  bool cancelled = false;                     // under the mutex
  std::size_t running = 0;                    // under the mutex
  std::vector<std::weak_ptr<Entry>> entries;  // under the mutex
  Notify ended;                               // notified whenever `running` reaches 0

  void task_ended() {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      last = --running == 0;
    }
    if (last) ended.notify_waiters();
  }

  void cancel() {
    std::vector<std::shared_ptr<Entry>> live;
    {
      std::lock_guard lock(mutex);
      cancelled = true;
      for (auto& w : entries) {
        if (auto e = w.lock()) live.push_back(std::move(e));
      }
    }
    for (auto& e : live) {
      asio::post(e->executor, [e] {
        e->cancelled = true;
        e->cancel.emit(asio::cancellation_type::terminal);
      });
    }
  }

  boost::asio::awaitable<void> join() {
    for (;;) {
      auto waiter = ended.subscribe();
      {
        std::lock_guard lock(mutex);
        if (running == 0) co_return;
      }
      co_await waiter.wait();
    }
  }
};

detail::Entry::~Entry() { scope->task_ended(); }

namespace {

// The scopes made on one execution context, for its runtime's shutdown.
class ScopeRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ScopeRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<TaskScope::State>& state) {
    std::lock_guard lock(mutex_);
    std::erase_if(scopes_, [](const auto& w) { return w.expired(); });
    scopes_.push_back(state);
  }

  std::vector<std::shared_ptr<TaskScope::State>> open() {
    std::vector<std::shared_ptr<TaskScope::State>> out;
    std::lock_guard lock(mutex_);
    for (auto& w : scopes_) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::vector<std::weak_ptr<TaskScope::State>> scopes_;
};

// Runs the task unless its scope was cancelled before it could start (the
// cancellation was posted to its executor ahead of this).
boost::asio::awaitable<void> run_scoped(Entry* entry, boost::asio::awaitable<void> task) {
  if (entry->cancelled) co_return;
  co_await std::move(task);
}

boost::asio::awaitable<void> join_all(std::vector<std::shared_ptr<TaskScope::State>> states) {
  for (auto& s : states) co_await s->join();
}

}  // namespace

TaskScope::TaskScope(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  auto& ctx = asio::query(executor_, asio::execution::context);
  asio::use_service<ScopeRegistry>(ctx).add(state_);
}

TaskScope::~TaskScope() { state_->cancel(); }

bool TaskScope::spawn(boost::asio::awaitable<void> task) {
  return spawn(asio::make_strand(executor_), std::move(task));
}

bool TaskScope::spawn(const asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return false;
    std::erase_if(state_->entries, [](const auto& w) { return w.expired(); });
    ++state_->running;
    entry = std::make_shared<Entry>(state_, ex);
    state_->entries.push_back(entry);
  }
  // Started from the task's own executor, where its cancellation signal is
  // used (at once when the caller runs there, as co_spawn does), and after
  // any cancellation posted there before it.
  auto holder = std::make_shared<boost::asio::awaitable<void>>(std::move(task));
  asio::dispatch(
      ex, [entry, holder] { spawn_cancellable(entry->executor, run_scoped(entry.get(), std::move(*holder)), entry); });
  return true;
}

bool TaskScope::spawn_uncancelled(const asio::any_io_executor& ex, boost::asio::awaitable<void> task) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return false;
    ++state_->running;
    entry = std::make_shared<Entry>(state_, ex);  // not listed: cancel() passes it by
  }
  // No cancellation slot: the task's end (its completion handler going) is
  // all the scope needs of it.
  asio::co_spawn(ex, run_scoped(entry.get(), std::move(task)), [entry](std::exception_ptr) {});
  return true;
}

void TaskScope::cancel() { state_->cancel(); }

boost::asio::awaitable<void> TaskScope::close() {
  state_->cancel();
  auto state = state_;
  co_await state->join();
}

boost::asio::awaitable<void> TaskScope::join() {
  auto state = state_;
  co_await state->join();
}

std::size_t TaskScope::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

bool TaskScope::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

namespace detail {

bool has_scopes(asio::execution_context& ctx) { return asio::has_service<ScopeRegistry>(ctx); }

boost::asio::awaitable<void> close_open_scopes(asio::execution_context& ctx, std::chrono::milliseconds limit) {
  if (!has_scopes(ctx)) co_return;
  auto states = asio::use_service<ScopeRegistry>(ctx).open();
  for (auto& s : states) s->cancel();
  auto all = join_all(std::move(states));
  co_await with_timeout(all, limit);
}

}  // namespace detail

}  // namespace tervik
