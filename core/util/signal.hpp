// Signal: a wake-up for the tasks of one strand (or one single-threaded
// event loop).
//
// `wait()` suspends until the next `notify()` or a cancellation; a notify
// with nobody waiting costs nothing and is not kept (a data path may call it
// for every packet). Use it where the waiters and the notifier share a
// strand; across threads, use Notify (notify.hpp).
//
//     Signal ready(strand);                 // made and used on `strand`
//     while (queue.empty()) co_await ready.wait();
//     ...
//     queue.push_back(item);
//     ready.notify();
//
// A cancelled wait throws: by default Asio's operation_aborted, or what
// the `OnCancel` of a BasicSignal throws (the transport throws its own
// `cancelled` error).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tervik {

// What a cancelled Signal::wait throws by default.
struct ThrowOperationAborted {
  [[noreturn]] void operator()() const { throw boost::system::system_error(boost::asio::error::operation_aborted); }
};

template <class OnCancel = ThrowOperationAborted>
class BasicSignal {
 public:
  template <class Executor>
  explicit BasicSignal(const Executor& ex) : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  BasicSignal(const BasicSignal&) = delete;
  BasicSignal& operator=(const BasicSignal&) = delete;

  // Wakes every task waiting now.
  void notify() {
    if (waiters_ > 0) timer_.cancel();
  }

  // Suspends until notify() or cancellation (then OnCancel throws).
  boost::asio::awaitable<void> wait() {
    ++waiters_;
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    --waiters_;
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) OnCancel{}();
  }

  // Whether a task waits now.
  bool waited_on() const noexcept { return waiters_ > 0; }

 private:
  // Never expires: cancelling it is the wake-up.
  boost::asio::steady_timer timer_;
  int waiters_ = 0;  // tasks suspended in wait()
};

using Signal = BasicSignal<>;

}  // namespace tervik
