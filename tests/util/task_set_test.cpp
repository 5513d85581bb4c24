// TaskSet: aborted tasks may wind down after the set itself is gone.
#include "core/util/task_set.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// What one task saw.
struct Seen {
  std::atomic<bool> op_ended{false};
  std::atomic<bool> returned{false};
  bool op_ended_first = false;
};

boost::asio::awaitable<void> sleep_then_mark(Seen* seen) {
  struct Mark {
    Seen* s;
    ~Mark() { s->op_ended = true; }
  } mark{seen};
  co_await sleep_for(std::chrono::hours(1));
}

// A timed wait that the abort cancels returns only once what it raced has
// ended, however often the task is cancelled meanwhile.
boost::asio::awaitable<void> winding_down(Seen* seen) {
  auto forever = sleep_then_mark(seen);
  try {
    co_await with_timeout(forever, std::chrono::hours(1));
  } catch (...) {
  }
  seen->op_ended_first = seen->op_ended.load();
  seen->returned = true;
}

TEST(TaskSet, AnAbortedTaskMayWindDownAfterTheSetIsGone) {
  Runtime rt(4, 1);
  constexpr int TASKS = 50;
  std::vector<Seen> seen(TASKS);
  {
    TaskSet tasks(rt.executor());
    for (auto& s : seen) {
      Seen* mine = &s;
      tasks.spawn([mine] { return winding_down(mine); });
    }
    std::this_thread::sleep_for(50ms);
    tasks.abort_all();
  }  // the set goes (and aborts once more) while its tasks wind down
  auto all_returned = [&] {
    for (auto& s : seen) {
      if (!s.returned) return false;
    }
    return true;
  };
  for (int i = 0; i < 1000 && !all_returned(); ++i) std::this_thread::sleep_for(10ms);
  for (auto& s : seen) {
    EXPECT_TRUE(s.returned);
    EXPECT_TRUE(s.op_ended_first);
  }
}

}  // namespace
}  // namespace tervik
