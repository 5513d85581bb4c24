// eventually: waits for a condition that another thread or process makes
// true, asking again every `every` until `limit` has passed.
//
//     ASSERT_TRUE(testing::eventually([&] { return fs::exists(home.data() / "control.json"); }));
//     EXPECT_TRUE(testing::eventually([&] { return seen == 3; }, 5s));
//
// It answers once more after the limit, so a condition that turns true at
// the last moment still counts.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace tervik::testing {

// Whether `done` held within `limit`.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace tervik::testing
