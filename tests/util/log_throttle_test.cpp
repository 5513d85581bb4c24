// LogThrottle: the first line, then a few per window in all, each after
// held-back events saying how many there were.
#include "core/util/log_throttle.hpp"

#include <gtest/gtest.h>

namespace tervik {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, WritesTheFirstThenAFewPerWindowWithTheCountHeldBack) {
  LogThrottle t(3, 60s);
  auto start = LogThrottle::Clock::time_point{} + 1000s;
  EXPECT_EQ(t.admit(start), std::optional<std::uint64_t>(0));
  EXPECT_EQ(t.admit(start + 1s), std::optional<std::uint64_t>(0));
  EXPECT_EQ(t.admit(start + 2s), std::optional<std::uint64_t>(0));
  // A flood within the minute: nothing written, everything counted.
  for (int i = 0; i < 2000; ++i) EXPECT_FALSE(t.admit(start + 3s + std::chrono::milliseconds(i)));
  // The next window's first line carries the count.
  EXPECT_EQ(t.admit(start + 61s), std::optional<std::uint64_t>(2000));
  EXPECT_EQ(t.admit(start + 62s), std::optional<std::uint64_t>(0));
  EXPECT_EQ(held_back_note(0), "");
  EXPECT_EQ(held_back_note(2000), " (2000 more since the last line)");
}

}  // namespace
}  // namespace tervik
