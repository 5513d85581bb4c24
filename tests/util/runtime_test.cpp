#include "core/util/runtime.hpp"

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/util/error.hpp"

namespace tervik {
namespace {

TEST(Runtime, RunBlockingReturnsValuesAndRethrowsOnTheCallersSide) {
  Runtime rt(2, 2);
  auto task = [&]() -> asio::awaitable<std::string> {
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
  auto task = [&]() -> asio::awaitable<std::size_t> {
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
  asio::post(rt.blocking_pool(), [held] { held.wait(); });
  auto task = [&]() -> asio::awaitable<std::string> {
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

}  // namespace
}  // namespace tervik
