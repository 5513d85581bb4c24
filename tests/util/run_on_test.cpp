// run_on: a task awaited on an executor of its own, its failure, and the
// caller's cancellation passed on and waited out.
#include "core/util/run_on.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "core/util/runtime.hpp"
#include "core/util/task_set.hpp"
#include "tests/support/eventually.hpp"

namespace tervik {
namespace {

using tervik::testing::eventually;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Fails at once, before it ever waits: the shape of an accept loop whose
// listener went bad.
boost::asio::awaitable<void> fails_at_once(std::atomic<int>& ran) {
  ++ran;
  fail("accept failed");
  co_return;
}

boost::asio::awaitable<void> waits_long(std::atomic<int>& ended, std::atomic<bool>& on_strand,
                                        asio::strand<asio::any_io_executor> strand) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{ended};
  on_strand = strand.running_in_this_thread();
  asio::steady_timer t(co_await asio::this_coro::executor, 60s);
  co_await t.async_wait(asio::use_awaitable);
}

struct Counts {
  std::atomic<int> ran{0};       // children started
  std::atomic<int> failed{0};    // parents that heard the child's failure
  std::atomic<int> finished{0};  // parents ended
};

// A parent that awaits a child failing on a strand, then waits on,
// cancellably.
boost::asio::awaitable<void> parent_of_failing_child(Runtime& rt, Counts& counts) {
  struct Done {
    std::atomic<int>& n;
    ~Done() { ++n; }
  } done{counts.finished};
  auto strand = asio::make_strand(rt.executor());
  std::string text;
  try {
    auto child = fails_at_once(counts.ran);
    co_await run_on(strand, child);
  } catch (const Error& e) {
    text = e.text();
  }
  if (text == "accept failed") ++counts.failed;
  asio::steady_timer t(co_await asio::this_coro::executor, 60s);
  co_await t.async_wait(asio::use_awaitable);
}

boost::asio::awaitable<void> parent_of_waiting_child(Runtime& rt, std::atomic<int>& ended, std::atomic<bool>& on_strand,
                                                     std::promise<std::string>& outcome) {
  auto strand = asio::make_strand(rt.executor());
  auto child = waits_long(ended, on_strand, strand);
  std::string what;
  try {
    co_await run_on(strand, child);
    what = "ended";
  } catch (const std::exception&) {
    // The task has ended by the time the caller hears of it.
    what = ended.load() == 1 ? "cancelled after the task" : "cancelled before the task ended";
  }
  // And the caller still knows it was cancelled.
  auto state = (co_await asio::this_coro::cancellation_state).cancelled();
  if (state == asio::cancellation_type::none) what += ", and forgot it";
  outcome.set_value(what);
}

boost::asio::awaitable<int> answers_on(asio::strand<asio::any_io_executor> strand) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  co_return strand.running_in_this_thread() ? 42 : -1;
}

TEST(RunOn, TheTaskRunsOnItsExecutorAndItsValueComesBack) {
  Runtime rt(4, 1);
  int got = asio::co_spawn(
                rt.executor(),
                [&]() -> boost::asio::awaitable<int> {
                  auto strand = asio::make_strand(rt.executor());
                  auto task = answers_on(strand);
                  co_return co_await run_on(strand, task);
                },
                asio::use_future)
                .get();
  EXPECT_EQ(got, 42);
}

TEST(RunOn, FailuresReachTheCallerWhoseCancellationStaysSound) {
  Runtime rt(4, 1);
  Counts counts;
  constexpr int N = 200;
  TaskSet tasks(rt.executor());
  // Many parents, each in a task set (which binds their cancellation).
  for (int i = 0; i < N; ++i) tasks.spawn([&rt, &counts] { return parent_of_failing_child(rt, counts); });
  EXPECT_TRUE(eventually([&] { return counts.failed.load() == N; }));
  tasks.abort_all();
  EXPECT_TRUE(eventually([&] { return counts.finished.load() == N; }));
  EXPECT_EQ(counts.ran.load(), N);
}

TEST(RunOn, ACancelledCallerCancelsTheTaskAndWaitsForIt) {
  Runtime rt(4, 1);
  std::atomic<int> ended{0};
  std::atomic<bool> on_strand{false};
  std::promise<std::string> outcome;
  auto f = outcome.get_future();
  TaskSet tasks(rt.executor());
  tasks.spawn([&] { return parent_of_waiting_child(rt, ended, on_strand, outcome); });
  std::this_thread::sleep_for(50ms);
  auto started = std::chrono::steady_clock::now();
  tasks.abort_all();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "cancelled after the task");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(on_strand.load());
}

}  // namespace
}  // namespace tervik
