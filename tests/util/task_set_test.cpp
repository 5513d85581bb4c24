// TaskSet: aborted tasks may wind down after the set itself is gone.
#include "core/util/task_set.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/util/runtime.hpp"
#include "core/util/timeout.hpp"

namespace tervik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A timed wait that the abort cancels still waits for what it raced; then
// the task has a little more to do.
asio::awaitable<void> winding_down(std::atomic<int>* wound_down) {
  auto forever = sleep_for(std::chrono::hours(1));
  try {
    co_await with_timeout(forever, std::chrono::hours(1));
  } catch (...) {
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await sleep_for(20ms);
  ++*wound_down;
}

TEST(TaskSet, AnAbortedTaskMayWindDownAfterTheSetIsGone) {
  Runtime rt(4, 1);
  constexpr int TASKS = 50;
  std::atomic<int> wound_down{0};
  {
    TaskSet tasks(rt.executor());
    for (int i = 0; i < TASKS; ++i) {
      std::atomic<int>* counter = &wound_down;
      tasks.spawn([counter] { return winding_down(counter); });
    }
    std::this_thread::sleep_for(50ms);
    tasks.abort_all();
  }  // the set goes while its tasks wind down
  for (int i = 0; i < 500 && wound_down < TASKS; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(wound_down.load(), TASKS);
}

}  // namespace
}  // namespace tervik
