// run_blocking from a coroutine on a strand (as every control API handler
// is): the strand, the callable and the result survive the round trip to
// the blocking pool. The fault this guards against (a temporary of the
// co_await statement destroyed twice) shows as a use-after-free under
// AddressSanitizer and as a wrong reference count here.
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "core/util/runtime.hpp"

namespace tervik {
namespace {

boost::asio::awaitable<std::string> through_pool(std::shared_ptr<std::string> text) {
  std::string copy = co_await run_blocking([&] { return *text + "!"; });
  co_return copy;
}

TEST(RunBlockingOnStrand, KeepsEverythingAlive) {
  Runtime rt(2, 2);
  auto text = std::make_shared<std::string>("a text longer than the small-string buffer");
  for (int i = 0; i < 50; ++i) {
    auto strand = asio::make_strand(rt.executor());
    auto done = asio::co_spawn(strand, through_pool(text), asio::use_future);
    EXPECT_EQ(done.get(), *text + "!");
  }
  EXPECT_EQ(text.use_count(), 1);

  auto strand = asio::make_strand(rt.executor());
  auto failing = asio::co_spawn(
      strand, []() -> boost::asio::awaitable<int> { co_return co_await run_blocking([]() -> int { fail("no"); }); },
      asio::use_future);
  EXPECT_THROW(failing.get(), Error);
}

}  // namespace
}  // namespace tervik
