// AsyncMutex: a lock for async tasks that wait for it without holding a
// thread.
//
// `lock()` suspends until the lock is free and gives a guard that releases
// it when it goes away. A task cancelled while it waits (for example by a
// time limit raced against it) does not take the lock.
//
//     AsyncMutex m(executor);
//     {
//       auto guard = co_await m.lock();
//       co_await dial();      // other lockers wait meanwhile
//     }                       // released here
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tervik {

class AsyncMutex {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Releases the lock when it goes away.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<Channel> token) : token_(std::move(token)) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        token_ = std::move(other.token_);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (token_) std::exchange(token_, nullptr)->try_send(boost::system::error_code{});
    }

   private:
    std::shared_ptr<Channel> token_;
  };

  explicit AsyncMutex(boost::asio::any_io_executor ex) : token_(std::make_shared<Channel>(ex, 1)) {
    token_->try_send(boost::system::error_code{});
  }
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock.
  boost::asio::awaitable<Guard> lock() {
    co_await token_->async_receive(boost::asio::use_awaitable);
    co_return Guard(token_);
  }

 private:
  std::shared_ptr<Channel> token_;
};

}  // namespace tervik
