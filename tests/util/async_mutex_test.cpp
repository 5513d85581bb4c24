// AsyncMutex: waiters in order, cancellation of a waiter, hand-over.
#include "core/util/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "core/util/runtime.hpp"

namespace tervik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, HoldersNeverOverlapAndWaitersGoInOrder) {
  // One async thread: the waiters ask in the order of their timers.
  Runtime rt(1, 2);
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::mutex order_mutex;
  std::vector<int> order;
  auto worker = [&](int n) -> boost::asio::awaitable<void> {
    co_await sleep_for(std::chrono::milliseconds(n));  // ask in the order 0, 1, 2, ...
    auto held = co_await m.lock();
    if (inside.fetch_add(1) != 0) ++overlaps;
    {
      std::lock_guard l(order_mutex);
      order.push_back(n);
    }
    co_await sleep_for(5ms);
    inside.fetch_sub(1);
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) done.push_back(asio::co_spawn(rt.io(), worker(i * 3), asio::use_future));
  for (auto& f : done) f.get();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(order, (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21}));
}

TEST(AsyncMutex, ACancelledWaiterLeavesAndTheLockStillPasses) {
  Runtime rt(2, 2);
  AsyncMutex m;
  auto scenario = [&]() -> boost::asio::awaitable<bool> {
    auto held = co_await m.lock();
    // A waiter that gives up after 20 ms while the lock is held.
    auto waiter = [&]() -> boost::asio::awaitable<void> { auto g = co_await m.lock(); };
    auto raced = co_await (waiter() || sleep_for(20ms));
    if (raced.index() != 1) co_return false;
    held = AsyncMutex::Guard();  // released: nobody is waiting any more
    auto again = m.try_lock();
    co_return again.owns_lock();
  };
  EXPECT_TRUE(asio::co_spawn(rt.io(), scenario(), asio::use_future).get());
}

}  // namespace
}  // namespace tervik
