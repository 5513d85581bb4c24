#include "core/util/runtime.hpp"

#include <future>
#include <stdexcept>
#include <thread>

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

}  // namespace
}  // namespace tervik
