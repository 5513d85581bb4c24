// Notify: a wake-up for every task that waits at the moment it is given.
//
// A notification is not stored: a task that starts to wait after
// `notify_waiters()` waits for the next one. A task registers when it
// subscribes, so code that must not miss a wake-up subscribes before it does
// whatever may cause one, and waits afterwards:
//
//     auto waiter = daemon.shutdown.subscribe();   // registered from here on
//     start_serving();
//     co_await waiter.wait();                      // returns after a notify_waiters()
//
// Any thread may notify; waiting is cancellable like any Asio operation.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tervik {

class Notify {
 public:
  struct Slot;

  // One registration: woken by the first notify_waiters() after it was made.
  class Waiter {
   public:
    explicit Waiter(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    // Completes once the notification has come (at once when it came already).
    boost::asio::awaitable<void> wait();
    // Whether the notification has come.
    bool notified() const;

   private:
    std::shared_ptr<Slot> slot_;
  };

  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Registers a waiter now.
  Waiter subscribe();
  // Subscribes and waits.
  boost::asio::awaitable<void> wait();
  // Wakes every waiter registered so far; later waiters are not affected.
  void notify_waiters();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Slot>> slots_;
};

}  // namespace tervik
