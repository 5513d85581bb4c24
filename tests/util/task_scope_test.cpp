// TaskScope: spawning, cancelling, closing (which waits for every task,
// also one that winds down through a time limit of its own), and the
// runtime closing a scope its owner left open.
#include "core/util/task_scope.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/util/runtime.hpp"
#include "core/util/signal.hpp"
#include "core/util/sleep.hpp"
#include "core/util/timeout.hpp"

namespace tervik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class F>
auto run(Runtime& rt, F body) {
  auto done = asio::co_spawn(rt.executor(), std::move(body), asio::use_future);
  if (done.wait_for(60s) != std::future_status::ready) throw std::runtime_error("test timed out");
  return done.get();
}

// What one task did.
struct Seen {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};  // its wait ended through cancellation
  std::atomic<bool> ended{false};      // set as its very last step
};

// Waits until cancelled, then takes `wind_down` (not cancellable) to end.
boost::asio::awaitable<void> until_cancelled(Seen* seen, std::chrono::milliseconds wind_down) {
  seen->started = true;
  try {
    co_await sleep_for(1h);
  } catch (...) {
    seen->cancelled = true;
  }
  co_await asio::this_coro::reset_cancellation_state();
  if (wind_down > 0ms) {
    try {
      co_await sleep_for(wind_down);
    } catch (...) {
    }
  }
  seen->ended = true;
}

boost::asio::awaitable<void> short_task(Seen* seen, std::chrono::milliseconds d) {
  seen->started = true;
  co_await sleep_for(d);
  seen->ended = true;
}

// Waits until `gate` opens, then as short_task.
boost::asio::awaitable<void> gated_task(Seen* seen, const std::atomic<bool>* gate, std::chrono::milliseconds d) {
  seen->started = true;
  while (!gate->load()) co_await sleep_for(1ms);
  co_await sleep_for(d);
  seen->ended = true;
}

TEST(TaskScope, RunsItsTasksAndJoinWaitsForThemWithoutCancelling) {
  Runtime rt(4, 1);
  std::vector<Seen> seen(10);
  std::atomic<bool> gate{false};  // no task ends before the count is read
  run(rt, [&]() -> boost::asio::awaitable<void> {
    TaskScope scope(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(scope.spawn(gated_task(&seen[i], &gate, 5ms * i)));
    EXPECT_EQ(scope.running(), seen.size());
    gate = true;
    co_await scope.join();
    EXPECT_EQ(scope.running(), 0u);
    EXPECT_FALSE(scope.cancelled());
  });
  for (auto& s : seen) EXPECT_TRUE(s.ended);
}

TEST(TaskScope, CloseCancelsAndWaitsUntilEveryTaskHasEnded) {
  Runtime rt(4, 1);
  constexpr int TASKS = 20;
  std::vector<Seen> seen(TASKS);
  std::atomic<bool> all_ended_at_return{false};
  run(rt, [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskScope scope(ex);
    // Tasks on strands of their own and on one shared strand, each taking
    // a while to wind down after the cancellation.
    auto shared = asio::make_strand(ex);
    for (int i = 0; i < TASKS; ++i) {
      auto task = until_cancelled(&seen[i], std::chrono::milliseconds(3 * i));
      if (i % 2) {
        scope.spawn(std::move(task));
      } else {
        scope.spawn(shared, std::move(task));
      }
    }
    co_await sleep_for(20ms);
    co_await scope.close();
    bool all = true;
    for (auto& s : seen) all = all && s.ended;
    all_ended_at_return = all;
    EXPECT_EQ(scope.running(), 0u);
  });
  EXPECT_TRUE(all_ended_at_return);
  for (auto& s : seen) EXPECT_TRUE(s.cancelled);
}

TEST(TaskScope, CloseAfterTheTasksEndedReturnsAtOnceAndLaterSpawnsAreRefused) {
  Runtime rt(4, 1);
  Seen quick, late;
  run(rt, [&]() -> boost::asio::awaitable<void> {
    TaskScope scope(co_await asio::this_coro::executor);
    scope.spawn(short_task(&quick, 1ms));
    co_await scope.join();
    auto started = Clock::now();
    co_await scope.close();
    EXPECT_LT(Clock::now() - started, 1s);
    co_await scope.close();  // twice is fine
    EXPECT_TRUE(scope.cancelled());
    EXPECT_FALSE(scope.spawn(short_task(&late, 1ms)));
    co_await sleep_for(20ms);
  });
  EXPECT_TRUE(quick.ended);
  EXPECT_FALSE(late.started);
}

TEST(TaskScope, ACancelBeforeATaskStartsKeepsItFromRunning) {
  Runtime rt(4, 1);
  std::vector<Seen> seen(50);
  run(rt, [&]() -> boost::asio::awaitable<void> {
    TaskScope scope(co_await asio::this_coro::executor);
    for (auto& s : seen) scope.spawn(until_cancelled(&s, 0ms));
    scope.cancel();
    co_await scope.join();
  });
  // Each task either never started or saw the cancellation: none is left
  // waiting for its hour.
  for (auto& s : seen) EXPECT_EQ(s.started.load(), s.ended.load());
}

// Ignores every cancellation; on its own, bounds a wait that never ends by
// `limit`.
boost::asio::awaitable<void> deaf_with_own_limit(Seen* seen, std::chrono::milliseconds limit) {
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  seen->started = true;
  auto forever = sleep_for(1h);
  bool finished = co_await with_timeout(forever, limit);
  seen->cancelled = !finished;
  seen->ended = true;
}

TEST(TaskScope, CloseWaitsForATaskThatIgnoresCancellationUntilItsOwnTimeLimit) {
  Runtime rt(4, 1);
  Seen seen;
  std::optional<Clock::duration> took;
  bool ended_at_return = false;
  run(rt, [&]() -> boost::asio::awaitable<void> {
    TaskScope scope(co_await asio::this_coro::executor);
    scope.spawn(deaf_with_own_limit(&seen, 300ms));
    co_await sleep_for(10ms);
    auto started = Clock::now();
    co_await scope.close();
    took = Clock::now() - started;
    ended_at_return = seen.ended;
  });
  EXPECT_TRUE(ended_at_return);
  EXPECT_TRUE(seen.cancelled);  // its own limit ended it
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 250ms);
  EXPECT_LT(*took, 30s);
}

TEST(TaskScope, CloseWaitsForAnUncancelledTaskWithoutCancellingIt) {
  Runtime rt(4, 1);
  Seen seen, late;
  run(rt, [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskScope scope(ex);
    // On the multi-threaded executor itself: the scope never emits into it.
    EXPECT_TRUE(scope.spawn_uncancelled(ex, short_task(&seen, 600ms)));
    co_await sleep_for(10ms);
    auto closing = scope.close();
    bool closed = co_await with_timeout(closing, 300ms);
    EXPECT_FALSE(closed);  // the task goes on: nothing cancelled its pause
    EXPECT_FALSE(seen.ended);
    EXPECT_FALSE(scope.spawn_uncancelled(ex, short_task(&late, 1ms)));
    co_await scope.join();
    EXPECT_TRUE(seen.ended);
  });
  EXPECT_FALSE(late.started);
}

TEST(TaskScope, ACancelledCloserStopsWaitingButTheTasksGoOn) {
  Runtime rt(4, 1);
  Seen seen;
  run(rt, [&]() -> boost::asio::awaitable<void> {
    TaskScope scope(co_await asio::this_coro::executor);
    scope.spawn(until_cancelled(&seen, 300ms));
    co_await sleep_for(10ms);
    auto closing = scope.close();
    bool closed = co_await with_timeout(closing, 50ms);
    EXPECT_FALSE(closed);
    EXPECT_FALSE(seen.ended);
    co_await scope.join();
    EXPECT_TRUE(seen.ended);
  });
}

TEST(TaskScope, TheRuntimeClosesAScopeLeftOpenBeforeItsThreadsStop) {
  for (unsigned workers : {4u, Runtime::CALLER_RUNS_LOOP}) {
    Seen seen;
    std::shared_ptr<TaskScope> kept;
    {
      Runtime rt(workers, 1);
      kept = std::make_shared<TaskScope>(rt.executor());
      // The task's wind-down needs the runtime: a timer, then a hop.
      kept->spawn(until_cancelled(&seen, 30ms));
      if (workers != Runtime::CALLER_RUNS_LOOP) {
        for (int i = 0; i < 200 && !seen.started; ++i) std::this_thread::sleep_for(5ms);
      } else {
        auto started = asio::co_spawn(
            rt.executor(), []() -> boost::asio::awaitable<void> { co_await sleep_for(20ms); }, asio::use_future);
        rt.run_until(started);
      }
      EXPECT_TRUE(seen.started) << workers;
    }  // the runtime goes with the scope still open
    EXPECT_TRUE(seen.cancelled) << workers;
    EXPECT_TRUE(seen.ended) << workers;
    EXPECT_TRUE(kept->cancelled());
    EXPECT_EQ(kept->running(), 0u);
  }
}

boost::asio::awaitable<void> wait_then_count(Signal* ready, std::atomic<int>* woken) {
  co_await ready->wait();
  ++*woken;
}

boost::asio::awaitable<void> wait_until_cancelled(Signal* ready, std::atomic<bool>* aborted) {
  try {
    co_await ready->wait();
  } catch (const boost::system::system_error& e) {
    *aborted = e.code() == asio::error::operation_aborted;
  }
}

TEST(Signal, WakesEveryWaiterOfTheMomentAndACancelledWaitThrows) {
  Runtime rt(4, 1);
  std::atomic<int> woken{0};
  std::atomic<bool> aborted{false};
  run(rt, [&]() -> boost::asio::awaitable<void> {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    Signal ready(strand);
    asio::post(strand, [&] { ready.notify(); });  // nobody waits: nothing is kept
    TaskScope scope(strand);
    for (int i = 0; i < 3; ++i) scope.spawn(strand, wait_then_count(&ready, &woken));
    co_await sleep_for(20ms);
    EXPECT_EQ(woken.load(), 0);
    asio::post(strand, [&] { ready.notify(); });
    co_await scope.join();
    EXPECT_EQ(woken.load(), 3);

    scope.spawn(strand, wait_until_cancelled(&ready, &aborted));
    co_await sleep_for(10ms);
    co_await scope.close();
  });
  EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace tervik
