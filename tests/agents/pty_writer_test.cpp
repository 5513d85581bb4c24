#include "core/agents/pty_writer.hpp"

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "support.hpp"
#include "tests/support/error_text.hpp"

using tervik::agents::INPUT_QUEUE_LIMIT;
using tervik::agents::open_pty;
using tervik::agents::Pty;
using tervik::agents::PtyWriter;

namespace tervik {
namespace {

using tervik::testing::error_text;
using namespace std::chrono_literals;
using testing::eventually;

// A terminal whose child side the test holds in raw mode: nothing reads it
// unless the test does, so the terminal's input fills up as it would for an
// agent that never reads.
struct Terminal {
  Terminal() : pty(std::make_shared<Pty>(open_pty(24, 80))) {
    termios t{};
    ::tcgetattr(pty->child(), &t);
    ::cfmakeraw(&t);
    ::tcsetattr(pty->child(), TCSANOW, &t);
  }
  // Everything readable on the child side within `quiet` of the last byte.
  std::string drain(std::chrono::milliseconds quiet = 300ms) {
    std::string got;
    char buf[65536];
    for (;;) {
      pollfd p{pty->child(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
      ssize_t n = ::read(pty->child(), buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::shared_ptr<Pty> pty;
};

// The outcome of a queued write, as the completion reports it.
struct Ended {
  std::shared_ptr<std::promise<std::string>> promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> future = promise->get_future();
  PtyWriter::Completion completion() {
    return [p = promise](std::exception_ptr failure) {
      if (!failure) return p->set_value("ok");
      try {
        std::rethrow_exception(failure);
      } catch (const Error& e) {
        p->set_value(e.text());
      }
    };
  }
  std::string wait(std::chrono::milliseconds limit = 10s) {
    if (future.wait_for(limit) != std::future_status::ready) return "<still waiting>";
    return future.get();
  }
};

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(PtyWriter, WhatFitsIsWrittenAtOnceAndTheRestInOrderAsTheAgentReads) {
  Terminal t;
  auto writer = PtyWriter::create(t.pty, "0badf00d");
  EXPECT_EQ(writer->write("hi\r", nullptr), PtyWriter::Outcome::written);
  EXPECT_EQ(t.drain(), "hi\r");

  // Far more than the terminal holds, then a small write behind it: both
  // arrive whole and in order once the agent reads.
  const std::string big = std::string(512 * 1024, 'x') + "Y";
  Ended first, second;
  ASSERT_EQ(writer->write(big, first.completion()), PtyWriter::Outcome::queued);
  EXPECT_EQ(writer->write("zz", second.completion()), PtyWriter::Outcome::queued);
  EXPECT_GT(writer->waiting(), 0u);
  std::string typed = t.drain(2s);
  EXPECT_EQ(first.wait(), "ok");
  EXPECT_EQ(second.wait(), "ok");
  EXPECT_EQ(typed.size(), big.size() + 2);
  EXPECT_TRUE(typed == big + "zz");
  EXPECT_EQ(writer->waiting(), 0u);
}

TEST(PtyWriter, AFullQueueRefusesAtOnceAndAStalledAgentEndsWhatWaits) {
  Terminal t;
  auto writer = PtyWriter::create(t.pty, "0badf00d", 1s);
  // One write of any size is taken while nothing waits.
  const std::size_t size = INPUT_QUEUE_LIMIT + 256 * 1024;
  Ended big, small;
  ASSERT_EQ(writer->write(std::string(size, 'x'), big.completion()), PtyWriter::Outcome::queued);
  EXPECT_GT(writer->waiting(), INPUT_QUEUE_LIMIT);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      std::regex_match(error_text([&] { writer->write("y", small.completion()); }),
                       std::regex("session 0badf00d is not reading its input: [0-9]+ bytes are waiting already")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // Nobody reads: the waiting write ends after the stall limit, telling
  // how much of it was not typed.
  std::string stalled = big.wait();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(stalled, m,
                               std::regex("session 0badf00d has not read its input for 1 s: ([0-9]+) of " +
                                          std::to_string(size) + " bytes were not typed")))
      << stalled;
  EXPECT_GT(std::stoul(m[1]), INPUT_QUEUE_LIMIT);
  EXPECT_EQ(writer->waiting(), 0u);
  // The writer is usable again once the agent reads.
  t.drain();
  EXPECT_EQ(writer->write("again", nullptr), PtyWriter::Outcome::written);
}

TEST(PtyWriter, AHangUpEndsWaitingWritesWithoutSpinning) {
  Terminal t;
  auto writer = PtyWriter::create(t.pty, "0badf00d");
  Ended first, second;
  ASSERT_EQ(writer->write(std::string(256 * 1024, 'x'), first.completion()), PtyWriter::Outcome::queued);
  ASSERT_EQ(writer->write(std::string(20 * 1024, 'y'), second.completion()), PtyWriter::Outcome::queued);
  // The program closes its side of the terminal.
  t.pty->close_child();
  EXPECT_EQ(first.wait(2s), "session 0badf00d has closed its terminal");
  EXPECT_EQ(second.wait(2s), "session 0badf00d has closed its terminal");
  // Nothing is left polling the hung-up terminal.
  double before = cpu_seconds();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(cpu_seconds() - before, 0.2);
}

TEST(PtyWriter, CloseEndsWaitingWritesAndRefusesLaterOnes) {
  Terminal t;
  auto writer = PtyWriter::create(t.pty, "0badf00d");
  Ended waiting;
  ASSERT_EQ(writer->write(std::string(256 * 1024, 'x'), waiting.completion()), PtyWriter::Outcome::queued);
  writer->close("session 0badf00d has ended");
  EXPECT_EQ(waiting.wait(2s), "session 0badf00d has ended");
  EXPECT_EQ(error_text([&] { writer->write("y", nullptr); }), "session 0badf00d has ended");
  EXPECT_EQ(error_text([&] { writer->write_blocking("y"); }), "session 0badf00d has ended");
  // The writer lets go of the terminal: the test's reference is the last one.
  EXPECT_TRUE(eventually([&] { return t.pty.use_count() == 1; }));
}

}  // namespace
}  // namespace tervik
