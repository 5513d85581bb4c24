// AsyncQueue: a bounded multi-producer, single-consumer queue for async
// tasks.
//
// `make_async_queue<T>(capacity)` gives a sender (copyable: every copy is
// one more producer) and a receiver (move-only). `send` waits while the
// queue is full and reports false once the receiver is gone; `recv` waits
// while it is empty and gives nothing once every sender is gone and the
// queue is drained. Waiting holds no thread: a waiting task is resumed
// through its own executor by whoever makes room or adds an item (at once,
// when that runs on the waiter's strand or single-threaded event loop).
//
//     auto [tx, rx] = make_async_queue<int>(16);
//     co_await tx.send(1);
//     std::optional<int> v = co_await rx.recv();
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tervik {

namespace detail {

template <typename T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::vector<std::function<void()>> wake_receiver;  // one-shot
  std::vector<std::function<void()>> wake_senders;   // one-shot

  explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  static void run(std::vector<std::function<void()>>& wakers) {
    for (auto& w : wakers) w();
  }
};

// The waits of one execution context that other threads may still wake.
// A wake posts the waiting coroutine's handler to its executor only while
// the context lives; when the context shuts down, every wait still pending
// is destroyed there (its coroutine unwinds through the context as usual),
// so a session thread that produces output after the runtime is gone
// touches nothing of it.
class WakeRegistry : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  struct State {
    std::mutex mutex;
    bool alive = true;
    std::uint64_t next = 0;
    std::map<std::uint64_t, std::shared_ptr<void>> pending;  // waiting handlers
  };

  explicit WakeRegistry(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), state_(std::make_shared<State>()) {}

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  void shutdown() override {
    std::map<std::uint64_t, std::shared_ptr<void>> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->alive = false;
      dropped.swap(state_->pending);
    }
  }

  std::shared_ptr<State> state_;
};

// Whether `ex` is a strand, or an io_context's own executor, that runs on
// the calling thread right now (for an io_context run by one thread, as an
// io shard is, its every task runs there).
template <typename Executor>
bool runs_in_this_thread(const Executor& ex) {
  if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
    if (auto* strand = ex.template target<boost::asio::strand<boost::asio::any_io_executor>>())
      return strand->running_in_this_thread();
    if (auto* io = ex.template target<boost::asio::io_context::executor_type>()) return io->running_in_this_thread();
  }
  return false;
}

// Suspends the calling coroutine until woken. `arm` is called once with a
// wake function (callable from any thread, any number of times; only the
// first call counts); it returns false when no wait is needed after all
// (the coroutine then resumes at once). Not a coroutine itself, so no frame
// of its own holds `arm`.
inline boost::asio::awaitable<void> suspend_until_woken(std::function<bool(std::function<void()>)> arm) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      [](auto handler, std::function<bool(std::function<void()>)> arm_fn) {
        using Handler = decltype(handler);
        auto ex = boost::asio::get_associated_executor(handler);
        auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
        std::shared_ptr<WakeRegistry::State> state = boost::asio::use_service<WakeRegistry>(ctx).state();
        std::uint64_t key;
        {
          std::lock_guard lock(state->mutex);
          if (!state->alive) return;  // shutting down: the wait is dropped
          key = state->next++;
          state->pending[key] = std::make_shared<Handler>(std::move(handler));
        }
        // `may_resume_here`: false for the wake of a wait that `arm` found
        // unneeded, which runs inside this initiation, before the
        // coroutine may be resumed.
        auto resume = [state, key, ex](bool may_resume_here) {
          std::unique_lock lock(state->mutex);
          auto it = state->pending.find(key);
          if (it == state->pending.end()) return;
          auto held = std::static_pointer_cast<Handler>(std::move(it->second));
          state->pending.erase(it);
          if (may_resume_here && runs_in_this_thread(ex)) {
            // Woken from inside the waiter's own strand or event loop
            // (another task of the same connection, a terminal read on
            // the same io shard): resumed here, without a trip through the
            // scheduler and maybe to another thread.
            lock.unlock();
            std::move (*held)();
            return;
          }
          // Posted under the lock, so the context cannot shut down between
          // the lookup and the post.
          boost::asio::post(ex, [held]() mutable { std::move (*held)(); });
        };
        if (!arm_fn([resume] { resume(true); })) resume(false);
      },
      boost::asio::use_awaitable, std::move(arm));
}

}  // namespace detail

template <typename T>
class AsyncQueueSender {
 public:
  AsyncQueueSender() = default;
  explicit AsyncQueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  AsyncQueueSender(const AsyncQueueSender& other) : AsyncQueueSender(other.state_) {}
  AsyncQueueSender(AsyncQueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  AsyncQueueSender& operator=(AsyncQueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~AsyncQueueSender() { reset(); }

  // Drops this producer; the last one ends the queue for the receiver.
  void reset() {
    if (!state_) return;
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake.swap(state_->wake_receiver);
    }
    detail::QueueState<T>::run(wake);
    state_.reset();
  }

  // Adds `item` unless the queue is full: true when added, false when full
  // or the receiver is gone (then `closed()` tells which).
  bool try_send(T& item) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->items.size() >= state_->capacity) return false;
      state_->items.push_back(std::move(item));
      wake.swap(state_->wake_receiver);
    }
    detail::QueueState<T>::run(wake);
    return true;
  }

  // Whether the receiver is gone.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // For a task that waits for room and for something else at once: when
  // the queue is full and the receiver still there, registers `wake` to be
  // called once (from whichever thread makes room or drops the receiver)
  // and returns true; otherwise returns false without registering.
  bool wait_for_room(std::function<void()> wake) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->items.size() < state_->capacity) return false;
    state_->wake_senders.push_back(std::move(wake));
    return true;
  }

  // Waits for room, then adds `item`; false when the receiver is gone.
  boost::asio::awaitable<bool> send(T item) {
    for (;;) {
      if (!state_) co_return false;
      if (try_send(item)) co_return true;
      if (closed()) co_return false;
      // Built as a named value: g++ 12 destroys closure temporaries of a
      // co_await operand twice.
      auto waiting = detail::suspend_until_woken([state = state_](std::function<void()> wake) {
        std::lock_guard lock(state->mutex);
        if (!state->receiver_alive || state->items.size() < state->capacity) return false;
        state->wake_senders.push_back(std::move(wake));
        return true;
      });
      co_await std::move(waiting);
    }
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class AsyncQueueReceiver {
 public:
  AsyncQueueReceiver() = default;
  explicit AsyncQueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  AsyncQueueReceiver(AsyncQueueReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  AsyncQueueReceiver& operator=(AsyncQueueReceiver&& other) noexcept {
    reset();
    state_ = std::move(other.state_);
    return *this;
  }
  AsyncQueueReceiver(const AsyncQueueReceiver&) = delete;
  AsyncQueueReceiver& operator=(const AsyncQueueReceiver&) = delete;
  ~AsyncQueueReceiver() { reset(); }

  // Gives the queue up; waiting and later senders see it closed.
  void reset() {
    if (!state_) return;
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
      wake.swap(state_->wake_senders);
    }
    detail::QueueState<T>::run(wake);
    state_.reset();
  }

  // The next item without waiting; `ended` is set once nothing more can come.
  std::optional<T> try_recv(bool* ended = nullptr) {
    std::vector<std::function<void()>> wake;
    std::optional<T> item;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->items.empty()) {
        item.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
        wake.swap(state_->wake_senders);
      }
      if (ended) *ended = !item && state_->senders == 0;
    }
    detail::QueueState<T>::run(wake);
    return item;
  }

  // For a task that waits for this queue and for something else at once:
  // when no item is there and a sender still is, registers `wake` to be
  // called once (by the next send or the last sender's end) and returns
  // true; otherwise returns false without registering.
  bool wait_for_item(std::function<void()> wake) {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty() || state_->senders == 0) return false;
    state_->wake_receiver.push_back(std::move(wake));
    return true;
  }

  // The next item, waiting while the queue is empty; nothing at the end.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (!state_) co_return std::nullopt;
      bool ended = false;
      if (auto item = try_recv(&ended)) co_return item;
      if (ended) co_return std::nullopt;
      auto waiting = detail::suspend_until_woken([state = state_](std::function<void()> wake) {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty() || state->senders == 0) return false;
        state->wake_receiver.push_back(std::move(wake));
        return true;
      });
      co_await std::move(waiting);
    }
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

// A new queue of `capacity` items with one sender and its receiver.
template <typename T>
std::pair<AsyncQueueSender<T>, AsyncQueueReceiver<T>> make_async_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {AsyncQueueSender<T>(state), AsyncQueueReceiver<T>(state)};
}

}  // namespace tervik
