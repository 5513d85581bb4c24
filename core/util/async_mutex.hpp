// AsyncMutex: a lock that coroutines wait for without blocking a thread.
//
// The one async lock of the tree (`AsyncLock` is another name for it).
// Waiters get the lock in the order they asked for it; a guard releases it
// when it goes away (or at `release`), and any thread may release it. A wait that is
// cancelled (its task aborted) leaves the queue cleanly, and a lock handed to
// it at that moment passes on to the next waiter.
//
//     AsyncMutex sync_lock;
//     {
//       auto held = co_await sync_lock.lock();   // waits while another task holds it
//       co_await pull_from_peer();
//     }                                          // released here
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tervik {

class AsyncMutex {
 public:
  struct Waiter;

  // Holds the lock until it goes away.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    bool owns_lock() const noexcept { return m_ != nullptr; }
    // Releases the lock now.
    void release();

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  // The lock needs no executor; this form fits callers that pass one.
  explicit AsyncMutex(const boost::asio::any_io_executor&) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock.
  boost::asio::awaitable<Guard> lock();

  // Takes the lock when it is free; an empty guard otherwise.
  Guard try_lock();

  // Whether someone holds the lock right now.
  bool locked() const;

 private:
  void unlock();

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tervik
