#include "core/util/async_mutex.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tervik {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

struct AsyncMutex::Waiter {
  explicit Waiter(asio::any_io_executor ex) : handed(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> handed;  // one message: the lock is yours
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    if (m_) m_->unlock();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { release(); }

void AsyncMutex::Guard::release() {
  if (m_) std::exchange(m_, nullptr)->unlock();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard l(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiter = std::make_shared<Waiter>(ex);
    waiters_.push_back(waiter);
  }
  try {
    co_await waiter->handed.async_receive(asio::use_awaitable);
  } catch (...) {
    bool handed_to_us = false;
    {
      std::lock_guard l(mutex_);
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it != waiters_.end()) {
        waiters_.erase(it);
      } else {
        handed_to_us = true;
      }
    }
    if (handed_to_us) unlock();
    throw;
  }
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard l(mutex_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::locked() const {
  std::lock_guard l(mutex_);
  return locked_;
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard l(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
  }
  // Stays locked: ownership passes to the next waiter.
  next->handed.try_send(error_code{});
}

}  // namespace tervik
