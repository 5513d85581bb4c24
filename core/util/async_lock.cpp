/*
 * A lock for coroutines that suspends the waiting coroutine instead of blocking its thread. lock()
 * takes a free lock at once or queues a Waiter and awaits its channel; unlock() passes ownership
 * straight to the oldest waiter not abandoned, with held_ staying true throughout. The mutex
 * guards held_, the queue and the Waiter flags, and is released before any co_await.
 */
#include "core/util/async_lock.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tervik {

namespace asio = boost::asio;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct AsyncLock::Waiter {
  // Room for one message keeps a wake-up that unlock() sends before async_receive has started.
  explicit Waiter(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  Channel channel;
  bool granted = false;    // under the lock's mutex
  bool abandoned = false;  // under the lock's mutex
};

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncLock::Guard::release() {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->unlock();
}

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard l(mutex_);
    if (!held_) {
      held_ = true;
    } else {
      waiter = std::make_shared<Waiter>(ex);
      waiters_.push_back(waiter);
    }
  }
  if (!waiter) co_return Guard(this);
  try {
    co_await waiter->channel.async_receive(asio::use_awaitable);
  } catch (...) {
    bool owns = false;
    {
      std::lock_guard l(mutex_);
      // Setting one flag and reading the other under the same mutex leaves two outcomes: unlock()
      // skips this waiter, or the grant is seen here.
      waiter->abandoned = true;
      owns = waiter->granted;
    }
    if (owns) unlock();  // the lock reached us as we were cancelled: pass it on
    throw;
  }
  co_return Guard(this);
}

bool AsyncLock::locked() const {
  std::lock_guard l(mutex_);
  return held_;
}

void AsyncLock::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard l(mutex_);
    while (!waiters_.empty() && waiters_.front()->abandoned) waiters_.pop_front();
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  next->channel.try_send(boost::system::error_code{});
}

}  // namespace tervik
