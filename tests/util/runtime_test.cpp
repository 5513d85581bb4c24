#include "core/util/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "core/util/on_strand.hpp"
#include "tests/support/eventually.hpp"

namespace tervik {
namespace {

using tervik::testing::eventually;

TEST(Runtime, RunBlockingReturnsValuesAndRethrowsOnTheCallersSide) {
  Runtime rt(2, 2);
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    co_await run_blocking([] {});
    try {
      co_await run_blocking([]() -> int { fail("disk on fire"); });
    } catch (const Error& e) {
      co_return e.text();
    }
    co_return "no error";
  };
  auto fut = asio::co_spawn(rt.io(), task(), asio::use_future);
  EXPECT_EQ(fut.get(), "disk on fire");
}

TEST(Runtime, RunBlockingTakesOverCallablesThatOwnData) {
  Runtime rt(2, 2);
  auto task = [&]() -> boost::asio::awaitable<std::size_t> {
    std::size_t total = 0;
    for (int i = 0; i < 50; ++i) {
      auto shared = std::make_shared<std::string>(1000, 'x');
      auto job = [shared, text = std::string(100, 'y'), owned = std::make_unique<int>(i)] {
        return shared->size() + text.size() + static_cast<std::size_t>(*owned);
      };
      total += co_await run_blocking(job);
      EXPECT_EQ(shared.use_count(), 1);  // the job and its copy are gone
    }
    co_return total;
  };
  auto fut = asio::co_spawn(rt.io(), task(), asio::use_future);
  EXPECT_EQ(fut.get(), 50u * 1100u + 49u * 50u / 2u);
}

TEST(Runtime, RunOnOwnThreadDoesNotWaitForABusyPool) {
  Runtime rt(2, 1);
  // The pool's only thread is held until the test lets go.
  std::promise<void> release;
  auto held = release.get_future().share();
  rt.blocking_pool().post([held] { held.wait(); });
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    auto caller = std::this_thread::get_id();
    auto own = co_await run_on_own_thread([] { return std::this_thread::get_id(); });
    EXPECT_NE(own, caller);
    auto job = [text = std::string(100, 'y')] { return text.size(); };
    EXPECT_EQ(co_await run_on_own_thread(job), 100u);
    try {
      co_await run_on_own_thread([]() -> int { fail("stuck disk"); });
    } catch (const Error& e) {
      co_return e.text();
    }
    co_return "no error";
  };
  auto fut = asio::co_spawn(rt.io(), task(), asio::use_future);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get(), "stuck disk");
  release.set_value();
}

TEST(BlockingPool, StartsThreadsOnlyWhenAskedAndNoMoreThanItsLimit) {
  BlockingPool pool(3);
  EXPECT_EQ(pool.threads(), 0u);

  // One job at a time needs one thread, however many jobs come: each finds
  // the thread of the one before idle.
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    pool.post([&ran] { ran.set_value(); });
    ran.get_future().wait();
    ASSERT_TRUE(eventually([&] { return pool.idle_threads() == pool.threads(); }));
  }
  EXPECT_EQ(pool.threads(), 1u);

  // Jobs that wait on each other get a thread each, up to the limit; the
  // rest queue and run as threads come free.
  std::promise<void> release;
  auto held = release.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 6; ++i)
    pool.post([held, &finished] {
      held.wait();
      ++finished;
    });
  EXPECT_TRUE(eventually([&] { return pool.threads() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(finished.load(), 0);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load() == 6; }));
}

TEST(BlockingPool, IdleThreadsEndAndJoinFinishesTheQueue) {
  BlockingPool pool(2, std::chrono::milliseconds(50));
  std::promise<void> ran;
  pool.post([&ran] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));

  // Queued jobs still run when the pool is joined; later ones are dropped.
  std::atomic<int> count{0};
  auto owned = std::make_shared<int>(7);
  for (int i = 0; i < 10; ++i) {
    pool.post([&count, owned] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++count;
    });
  }
  pool.join();
  EXPECT_EQ(count.load(), 10);
  pool.post([&count, owned] { ++count; });
  EXPECT_EQ(count.load(), 10);
  EXPECT_EQ(owned.use_count(), 1);  // every job, run or dropped, is gone
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(Runtime, ACommandsRuntimeRunsOnTheCallingThreadAndStartsNoBlockingThreadUntilAsked) {
  Runtime rt(Runtime::CALLER_RUNS_LOOP);
  EXPECT_EQ(rt.blocking_pool().threads(), 0u);
  auto caller = std::this_thread::get_id();
  auto task = [caller]() -> boost::asio::awaitable<int> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    int five = co_await run_blocking([] { return 5; });
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return five;
  };
  auto done = asio::co_spawn(rt.io(), task(), asio::use_future);
  EXPECT_EQ(rt.run_until(done), 5);
  EXPECT_EQ(rt.blocking_pool().threads(), 1u);

  auto failing = []() -> boost::asio::awaitable<int> {
    co_return co_await run_blocking([]() -> int { fail("no disk"); });
  };
  auto failed = asio::co_spawn(rt.io(), failing(), asio::use_future);
  EXPECT_THROW(rt.run_until(failed), Error);
}

// An event loop on a thread of its own, as each endpoint of the transport
// has one.
struct OtherLoop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~OtherLoop() {
    guard.reset();
    thread.join();
  }
};

TEST(Runtime, AShutdownLetsAnOperationOnAnotherLoopHandItsOutcomeBackFirst) {
  using namespace std::chrono_literals;
  OtherLoop other;
  // Two runtimes one after the other in the same place, as the tests of one
  // program get theirs on its stack.
  alignas(Runtime) std::byte place[sizeof(Runtime)];
  auto* first = new (place) Runtime(2, 1);
  // A task of the first one waits for an operation that ends on the other
  // loop a little later (a read of a connection its endpoint just closed).
  auto handed_back = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto task = [&other, handed_back, started]() -> boost::asio::awaitable<void> {
    auto op = [&other]() -> boost::asio::awaitable<int> {
      asio::steady_timer later(other.io, 100ms);
      co_await later.async_wait(asio::use_awaitable);
      co_return 7;
    };
    *started = true;
    int value = co_await on_strand(other.io.get_executor(), std::move(op));
    *handed_back = value == 7;
  };
  asio::co_spawn(first->executor(), task(), asio::detached);
  ASSERT_TRUE(eventually([&] { return started->load(); }));

  // The shutdown lets that outcome come back to the task on its own
  // runtime, within the runtime's limit.
  auto asked = std::chrono::steady_clock::now();
  first->~Runtime();
  EXPECT_TRUE(handed_back->load());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

  // The next runtime in that place runs its tasks, after the moment the
  // operation ended too.
  auto* next = new (place) Runtime(2, 1);
  std::this_thread::sleep_for(500ms);
  auto one = []() -> boost::asio::awaitable<int> { co_return 1; };
  auto done = asio::co_spawn(next->executor(), one(), asio::use_future);
  bool ran = done.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(ran) << "the next runtime's threads stopped";
  next->~Runtime();
}

}  // namespace
}  // namespace tervik
