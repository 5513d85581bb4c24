// Coroutine frames under the pattern every transport call follows: a task
// on a pool of threads hands each operation to a one-thread context of its
// own and resumes when it is done, while that context wakes operations that
// wait there (a reader and a writer of one buffer), and the task calls a
// small coroutine that ends at once between two such operations. With
// clang, Asio's per-thread cache of coroutine frames handed out a frame's
// memory while the frame was still in use: stacks of different tasks were
// linked into each other and the process crashed (the portable build's
// remote attach and tunnel tests died this way). The build turns that cache
// off for clang (CMakeLists.txt); this test fails without that.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tervik {
namespace {

namespace asio = boost::asio;
using Context = asio::io_context::executor_type;

// Wakes the operations that wait on it (a timer that never expires).
class Wake {
 public:
  explicit Wake(const Context& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notify() {
    if (waiting_ > 0) timer_.cancel();
  }
  boost::asio::awaitable<void> wait() {
    ++waiting_;
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    --waiting_;
  }

 private:
  asio::steady_timer timer_;
  int waiting_ = 0;
};

// A buffer of at most 64 bytes between one writer and one reader, touched
// on its own context only.
struct Pipe {
  explicit Pipe(const Context& ex) : context(ex), readable(ex), writable(ex) {}
  Context context;
  Wake readable, writable;
  long bytes = 0;
  bool done = false;
};

boost::asio::awaitable<void> write_bytes(std::shared_ptr<Pipe> p, int count) {
  for (int i = 0; i < count; ++i) {
    auto one = [p]() -> boost::asio::awaitable<void> {
      while (p->bytes >= 64) co_await p->writable.wait();
      ++p->bytes;
      p->readable.notify();
    };
    auto there = asio::co_spawn(p->context, std::move(one), asio::use_awaitable);
    co_await std::move(there);
  }
  auto end = [p]() -> boost::asio::awaitable<void> {
    p->done = true;
    p->readable.notify();
    co_return;
  };
  auto there = asio::co_spawn(p->context, std::move(end), asio::use_awaitable);
  co_await std::move(there);
}

boost::asio::awaitable<long> read_some(std::shared_ptr<Pipe> p) {
  auto take = [p]() -> boost::asio::awaitable<long> {
    for (;;) {
      if (p->bytes > 0) {
        long got = p->bytes;
        p->bytes = 0;
        p->writable.notify();
        co_return got;
      }
      if (p->done) co_return 0;
      co_await p->readable.wait();
    }
  };
  auto there = asio::co_spawn(p->context, std::move(take), asio::use_awaitable);
  co_return co_await std::move(there);
}

boost::asio::awaitable<bool> more(std::shared_ptr<Pipe> p) { co_return co_await read_some(p) > 0; }
boost::asio::awaitable<bool> at_once(const long& n) { co_return n >= 0; }

boost::asio::awaitable<void> read_all(std::shared_ptr<Pipe> p, std::shared_ptr<std::atomic<long>> reads) {
  long n = 0;
  while (co_await more(p)) {
    ++n;
    if (!co_await at_once(n)) break;
  }
  *reads += n;
}

TEST(CoroutineFrames, TasksThatHopToOtherContextsKeepTheirOwnFrames) {
  asio::io_context pool(4);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  std::vector<asio::executor_work_guard<Context>> guards;
  for (auto& c : contexts) {
    guards.push_back(asio::make_work_guard(*c));
    threads.emplace_back([io = c.get()] { io->run(); });
  }
  auto reads = std::make_shared<std::atomic<long>>(0);
  constexpr int PIPES = 3, BYTES = 20000;
  for (int k = 0; k < PIPES; ++k) {
    auto p = std::make_shared<Pipe>(contexts[k % contexts.size()]->get_executor());
    asio::co_spawn(pool, write_bytes(p, BYTES), asio::detached);
    asio::co_spawn(pool, read_all(p, reads), asio::detached);
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { pool.run(); });
  for (auto& t : workers) t.join();
  guards.clear();
  for (auto& t : threads) t.join();
  // Every reader saw its writer's end; each read took at least one byte.
  EXPECT_GT(reads->load(), 0);
  EXPECT_LE(reads->load(), static_cast<long>(PIPES) * BYTES);
}

}  // namespace
}  // namespace tervik
