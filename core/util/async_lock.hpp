// AsyncLock: a mutual-exclusion lock for coroutines, served in arrival order.
//
// A coroutine that finds the lock held waits without blocking its thread;
// `unlock` hands the lock straight to the longest waiter. The lock is held
// for as long as the `Guard` lives:
//
//     AsyncLock lock;
//     {
//       auto guard = co_await lock.lock();   // waits its turn
//       co_await long_running_work();
//     }                                      // the next waiter goes on
//
// A waiter that is cancelled before its turn leaves the queue; one that is
// cancelled just as the lock reaches it passes the lock on. Any thread may
// release a guard.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace tervik {

class AsyncLock {
 public:
  // Releases the lock when it goes away (unless moved from).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    // Releases the lock now.
    void release();
    bool owns_lock() const noexcept { return lock_ != nullptr; }

   private:
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits until the lock is this caller's; waiters are served in arrival order.
  boost::asio::awaitable<Guard> lock();

  // Whether someone holds the lock right now.
  bool locked() const;

 private:
  struct Waiter;
  void unlock();

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tervik
