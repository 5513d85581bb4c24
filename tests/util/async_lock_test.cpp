/*
 * Drives AsyncLock with coroutines on one io_context that the test's own thread runs. The hold
 * coroutine logs when it gets the lock and when it is about to leave, and the tests compare that
 * log and check that the lock ends up free. Nothing starts until io.run(), which returns once the
 * coroutines and timers have finished.
 */
#include "core/util/async_lock.hpp"

#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tervik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// lock and log are references and must outlive the run; name is a copy because the loop variable
// it comes from is gone by then.
boost::asio::awaitable<void> hold(AsyncLock& lock, std::vector<std::string>& log, std::string name,
                                  std::chrono::milliseconds for_how_long) {
  auto guard = co_await lock.lock();
  log.push_back(name + " in");
  asio::steady_timer t(co_await asio::this_coro::executor, for_how_long);
  co_await t.async_wait(asio::use_awaitable);
  log.push_back(name + " out");
}

TEST(AsyncLockTest, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncLock lock;
  std::vector<std::string> log;
  for (std::string name : {"a", "b", "c", "d"}) asio::co_spawn(io, hold(lock, log, name, 5ms), asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out", "d in", "d out"}));
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLockTest, ACancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  AsyncLock lock;
  std::vector<std::string> log;
  asio::cancellation_signal cancel;
  asio::co_spawn(io, hold(lock, log, "a", 20ms), asio::detached);
  asio::co_spawn(io, hold(lock, log, "b", 1ms), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::co_spawn(io, hold(lock, log, "c", 1ms), asio::detached);
  asio::steady_timer t(io, 5ms);
  // At 5 ms a is still within its 20 ms hold, so b is cancelled while it waits and never logs.
  t.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "c in", "c out"}));
  EXPECT_FALSE(lock.locked());
}

TEST(AsyncLockTest, AGuardReleasesOnceAndCanBeMoved) {
  asio::io_context io;
  AsyncLock lock;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        AsyncLock::Guard outer;
        {
          auto g = co_await lock.lock();
          EXPECT_TRUE(lock.locked());
          // g is empty after the move, so its end at the closing brace leaves the lock held.
          outer = std::move(g);
        }
        EXPECT_TRUE(lock.locked());
        outer.release();
        EXPECT_FALSE(lock.locked());
        // A second release does nothing, and the lock can be taken again after it.
        outer.release();
        auto again = co_await lock.lock();
        EXPECT_TRUE(again.owns_lock());
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_FALSE(lock.locked());
}

}  // namespace
}  // namespace tervik
