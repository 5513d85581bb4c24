// with_timeout and AsyncMutex: results, limits, cancellation, and races of
// a completion with the limit.
#include "core/util/timeout.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/util/async_mutex.hpp"
#include "core/util/error.hpp"
#include "core/util/runtime.hpp"
#include "tests/support/run.hpp"

namespace tervik {
namespace {

using tervik::testing::run_to_end;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sleeps `d`, then gives `value`; `ended` counts the ends, cancelled or not.
boost::asio::awaitable<int> sleeper(std::chrono::milliseconds d, int value, std::atomic<int>& ended) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{ended};
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

TEST(WithTimeout, ValueLimitAndFailure) {
  Runtime rt(4, 1);
  std::atomic<int> ended{0};
  auto quick = run_to_end(rt, [&]() -> boost::asio::awaitable<std::optional<int>> {
    auto op = sleeper(1ms, 7, ended);
    co_return co_await with_timeout(op, 5s);
  });
  EXPECT_EQ(quick, std::optional<int>(7));

  auto started = std::chrono::steady_clock::now();
  auto slow = run_to_end(rt, [&]() -> boost::asio::awaitable<std::optional<int>> {
    auto op = sleeper(60s, 7, ended);
    co_return co_await with_timeout(op, 50ms);
  });
  EXPECT_FALSE(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The cancelled operation has ended when with_timeout returns.
  EXPECT_EQ(ended.load(), 2);

  EXPECT_THROW(run_to_end(rt,
                          []() -> boost::asio::awaitable<bool> {
                            auto op = []() -> boost::asio::awaitable<void> {
                              fail("broken");
                              co_return;
                            }();
                            co_return co_await with_timeout(op, 5s);
                          }),
               Error);
}

TEST(WithTimeout, CompletionsRacingTheLimitAreSafe) {
  // Limits equal to the operation's own duration: the completion and the
  // cancellation meet, again and again, on several threads.
  Runtime rt(4, 1);
  std::atomic<int> ended{0};
  std::atomic<int> finished{0};
  constexpr int ROUNDS = 2000;
  auto all = run_to_end(rt, [&]() -> boost::asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < ROUNDS; ++i) {
      auto one = [&]() -> boost::asio::awaitable<void> {
        auto op = sleeper(1ms, 1, ended);
        co_await with_timeout(op, 1ms);
        ++finished;
      };
      asio::co_spawn(ex, one, asio::detached);
    }
    while (finished < ROUNDS) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return finished.load();
  });
  EXPECT_EQ(all, ROUNDS);
  EXPECT_EQ(ended.load(), ROUNDS);
}

TEST(WithTimeout, OperationsThatEndWithoutWaitingLeaveNothingBehind) {
  // An operation that never suspends, with a value or a failure: its task
  // ends and the caller returns at once, again and again, on several
  // threads, while the task's last steps still run.
  Runtime rt(4, 1);
  std::atomic<int> values{0};
  std::atomic<int> failures{0};
  constexpr int ROUNDS = 4000;
  run_to_end(rt, [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < ROUNDS; ++i) {
      auto one = [&, i]() -> boost::asio::awaitable<void> {
        auto op = [](int i) -> boost::asio::awaitable<int> {
          if (i % 2) fail("broken");
          co_return i;
        }(i);
        try {
          if (co_await with_timeout(op, 5s) == i) ++values;
        } catch (const Error&) {
          ++failures;
        }
      };
      asio::co_spawn(ex, one, asio::detached);
    }
    while (values + failures < ROUNDS) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(values.load(), ROUNDS / 2);
  EXPECT_EQ(failures.load(), ROUNDS / 2);
}

TEST(AsyncMutex, OneHolderAtATimeAndCancelledWaitersTakeNothing) {
  Runtime rt(4, 1);
  int inside = 0, most = 0;
  std::atomic<int> done{0};
  run_to_end(rt, [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto m = std::make_shared<AsyncMutex>(ex);
    std::mutex count;
    for (int i = 0; i < 20; ++i) {
      auto holder = [&, m]() -> boost::asio::awaitable<void> {
        auto guard = co_await m->lock();
        {
          std::lock_guard l(count);
          most = std::max(most, ++inside);
        }
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
        {
          std::lock_guard l(count);
          --inside;
        }
        ++done;
      };
      asio::co_spawn(ex, holder, asio::detached);
    }
    // A waiter that gives up does not keep the lock from the others.
    auto guard = co_await m->lock();
    auto waiting = m->lock();
    auto got = co_await with_timeout(waiting, 20ms);
    if (got) throw std::runtime_error("took a held lock");
    guard.release();
    while (done < 20) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace tervik
