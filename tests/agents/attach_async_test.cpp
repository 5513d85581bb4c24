/*
 * Runs shell scripts as agents on real terminals and attaches to them from coroutines, to check
 * that input, output, exit and viewer counts survive slow agents, moving readers and a vanishing
 * runtime. Most tests build a manager whose claude-code adapter starts a script, start a session,
 * and wait for a known word in the scrollback before they act, since the script runs at its own
 * pace. Viewers attach either through an Attachment with async_receive and async_write_pty, or
 * through subscribe_session, which gives an input and an output channel. Results come back through
 * futures with time limits, so that a stall shows as a failed assertion.
 */
#include "core/agents/attach_async.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support.hpp"

using tervik::agents::async_receive;
using tervik::agents::async_write_pty;
using tervik::agents::AttachChannels;
using tervik::agents::AttachClientMessage;
using tervik::agents::AttachDetach;
using tervik::agents::AttachExit;
using tervik::agents::AttachInput;
using tervik::agents::Attachment;
using tervik::agents::AttachOutput;
using tervik::agents::builtin_adapters;
using tervik::agents::NativeRuntime;
using tervik::agents::OutputReceiver;
using tervik::agents::SCROLLBACK_LIMIT;
using tervik::agents::SessionExited;
using tervik::agents::SessionManager;
using tervik::agents::SessionManagerOptions;
using tervik::agents::SessionPeek;
using tervik::agents::SessionRunning;
using tervik::agents::SessionStatus;
using tervik::agents::StartAgent;
using tervik::agents::subscribe_session;
using tervik::agents::THREAD_NAME_LIMIT;

namespace tervik {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

// The log records the order of events. With room for two items the producer writes s1 and s2 and
// then waits, the pause adds "|", and only the receives that follow let the third send finish.
TEST(AsyncQueue, BoundsWaitsAndEnds) {
  Runtime rt(2, 1);
  auto task = []() -> boost::asio::awaitable<std::string> {
    auto [tx, rx] = make_async_queue<int>(2);
    std::string log;
    auto ex = co_await asio::this_coro::executor;
    // A producer that sends 3 items: the third waits for room.
    auto producer = [](AsyncQueueSender<int> tx, std::string* log) -> boost::asio::awaitable<void> {
      for (int i = 1; i <= 3; ++i) {
        co_await tx.send(i);
        *log += "s" + std::to_string(i);
      }
    };
    // The producer captures nothing and gets its sender and the log pointer as parameters, because
    // parameters are kept in the coroutine's frame while captures would stay in the lambda object.
    asio::co_spawn(ex, producer(tx, &log), asio::detached);
    // Leaves the producer's copy as the only sender. Otherwise the queue would still have a sender
    // after the third item and the receive loop below would not end.
    tx.reset();
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    log += "|";
    while (auto v = co_await rx.recv()) log += "r" + std::to_string(*v);
    log += "|end";
    // With the receiver gone, a send reports false at once.
    auto [tx2, rx2] = make_async_queue<int>(1);
    rx2.reset();
    log += (co_await tx2.send(1)) ? "|sent" : "|closed";
    co_return log;
  };
  auto f = asio::co_spawn(rt.io(), task(), asio::use_future);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  std::string log = f.get();
  // Only the two ends of the log are compared exactly. Where s3 falls among the receives depends
  // on scheduling: "s1r1s3r2" and "s1r1r2s3" style orders after the "|" are equally good.
  EXPECT_EQ(log.substr(0, 5), "s1s2|") << log;
  EXPECT_NE(log.find("r1"), std::string::npos) << log;
  EXPECT_NE(log.find("s3"), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 13), "r3|end|closed") << log;
}

class AsyncSessionTest : public ::testing::Test {
 protected:
  AsyncSessionTest() : home_("HOME", dir_.str()), shell_("SHELL", "/bin/sh") {}
  // Overrides the claude-code program with the given script, so the whole path of a normal start
  // is used but the test decides what the agent does.
  std::shared_ptr<SessionManager> manager_for(const std::string& body) {
    std::string agent = dir_.script("agent", "#!/bin/sh\n" + body);
    return SessionManager::create(builtin_adapters(), {{"claude-code", agent}}, {std::make_shared<NativeRuntime>()});
  }
  StartAgent request() {
    StartAgent r;
    r.adapter = "claude-code";
    r.cwd = dir_.str();
    return r;
  }
  // The members are destroyed in reverse order: the runtime and its threads go first, then the
  // environment overrides, then the directory.
  TempDir dir_;
  ScopedEnv home_, shell_;
  Runtime rt_{2, 4};
};

TEST_F(AsyncSessionTest, AViewerTaskTypesAndReadsWithoutBlockingAThread) {
  auto m = manager_for("while read x; do echo \"got=$x\"; [ \"$x\" = bye ] && exit 4; done\n");
  auto info = m->start_session(request(), MachineId::parse(std::string(64, 'b')));
  // The lambda is kept in a variable because its coroutine reaches the captures through the lambda
  // object, which must therefore live until the future is ready.
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    Attachment viewer = m->subscribe(info.id, 0, 0, std::nullopt);
    // Output printed before the subscription arrives only in the replay and later output only as
    // messages, so the text starts with the replay.
    std::string seen = viewer.replay();
    // The carriage return is what the Enter key sends; the terminal's default mode turns it into
    // the newline that ends the script's read.
    co_await async_write_pty(viewer.session(), "hello\r");
    co_await async_write_pty(viewer.session(), "bye\r");
    for (;;) {
      auto r = co_await async_receive(viewer.output());
      if (r.outcome != OutputReceiver::Outcome::message) co_return seen + "<closed>";
      // A message is either output or the exit. The script leaves with 4 after "bye", so the text
      // ends in "<exit 4>", the 8 characters compared below.
      if (auto* out = std::get_if<AttachOutput>(&*r.message))
        seen += *out->data;
      else
        co_return seen + "<exit " + std::to_string(*std::get<AttachExit>(*r.message).code) + ">";
    }
  };
  auto seen = asio::co_spawn(rt_.io(), task(), asio::use_future);
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  std::string text = seen.get();
  EXPECT_NE(text.find("got=hello"), std::string::npos) << text;
  EXPECT_NE(text.find("got=bye"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 8), "<exit 4>");
}

TEST_F(AsyncSessionTest, AnAgentThatStopsReadingDoesNotStallTheAsyncThreads) {
  auto m = manager_for("echo ready; exec sleep 30\n");
  auto info = m->start_session(request(), MachineId::parse(std::string(64, 'b')));
  auto session = m->find_session(info.id);
  ASSERT_TRUE(eventually([&] { return session->scrollback_tail(100).find("ready") != std::string::npos; }));
  // Far more than a terminal's input buffer holds: the write blocks in the pool.
  auto write = asio::co_spawn(rt_.io(), async_write_pty(session, std::string(4 << 20, 'x')), asio::use_future);
  // Four timers of 10 ms, one after another, on the same io context as the write. They can only
  // finish if the blocked write leaves that context able to run other work.
  auto timer_task = [&]() -> boost::asio::awaitable<bool> {
    for (int i = 0; i < 4; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
  };
  auto ticks = asio::co_spawn(rt_.io(), timer_task(), asio::use_future);
  ASSERT_EQ(ticks.wait_for(5s), std::future_status::ready);
  // A wait of zero just reads the state. The write must still be pending, or the finished timers
  // would prove nothing.
  EXPECT_EQ(write.wait_for(0ms), std::future_status::timeout);
  // Hanging the agent up releases the blocked write (the terminal drops
  // its input or the write fails; either way the pool thread is free).
  m->stop_session(info.id);
  // Only completion is checked. get() would rethrow an error, and a failed write is an accepted
  // result here.
  ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
}

TEST_F(AsyncSessionTest, AWriteTheTerminalCannotTakeAtOnceStaysWholeAndInOrder) {
  // The agent reads nothing for a while, so the first write fills the
  // terminal and finishes on the pool; the second, issued meanwhile, must
  // neither be lost nor land inside the first.
  std::string out = (dir_.path() / "typed").string();
  // Raw mode without echo passes the bytes through unchanged and sends none back, so the file can
  // be compared byte for byte. The one-second sleep is the time in which nothing is read.
  auto m = manager_for("stty raw -echo; echo ready; sleep 1; exec cat > '" + out + "'\n");
  auto info = m->start_session(request(), MachineId::parse(std::string(64, 'b')));
  auto session = m->find_session(info.id);
  ASSERT_TRUE(eventually([&] { return session->scrollback_tail(100).find("ready") != std::string::npos; }));
  // The final Y marks the end of the first write: a second write that cut in would put its z's
  // before it.
  const std::string big = std::string(1 << 20, 'x') + "Y";
  auto first = asio::co_spawn(rt_.io(), async_write_pty(session, big), asio::use_future);
  // Lets the first write fill the terminal and become pending, well within the agent's one-second
  // sleep.
  std::this_thread::sleep_for(100ms);
  auto second = asio::co_spawn(rt_.io(), async_write_pty(session, "zzz"), asio::use_future);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  // get() rethrows, so a write that failed fails the test here.
  first.get();
  second.get();
  // A small write that fits goes straight through.
  asio::co_spawn(rt_.io(), async_write_pty(session, "!"), asio::use_future).get();
  auto typed = [&] {
    std::ifstream in(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // cat fills the file bit by bit, so the size is polled first: 1048576 x's, the Y, "zzz" and "!"
  // make 1048581 bytes.
  ASSERT_TRUE(eventually([&] { return typed().size() == big.size() + 4; }, 20s)) << typed().size();
  EXPECT_EQ(typed(), big + "zzz!");
  m->stop_session(info.id);
}

// Collects an attachment's output until its end, noting the exit.
boost::asio::awaitable<std::string> drain(AttachChannels& ch) {
  // Brackets mark where each message begins and ends, so a test can tell a replay sent as one
  // message from one sent in pieces. An exit without a code would show as "<exit -99>". The
  // channels are taken by reference and must outlive the coroutine.
  std::string seen;
  while (auto m = co_await ch.output.recv()) {
    if (auto* out = std::get_if<AttachOutput>(&*m))
      seen += "[" + *out->data + "]";
    else
      seen += "<exit " + std::to_string(std::get<AttachExit>(*m).code.value_or(-99)) + ">";
  }
  co_return seen + "<end>";
}

TEST_F(AsyncSessionTest, ChannelsCarryInputInOrderAndEndAfterTheExit) {
  auto m = manager_for("echo hi\nwhile read x; do echo \"got=$x\"; [ \"$x\" = bye ] && exit 4; done\n");
  auto info = m->start_session(request(), MachineId::parse(std::string(64, 'b')));
  auto session = m->find_session(info.id);
  // The whole first line, so that the replay holds it all.
  ASSERT_TRUE(eventually([&] { return session->scrollback_tail(100).find("hi\r\n") != std::string::npos; }));
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    AttachChannels ch = subscribe_session(*m, co_await asio::this_coro::executor, info.id, 0, 0, std::nullopt);
    // EXPECT is used inside coroutines because the ASSERT macros contain a plain return, which a
    // coroutine may not have.
    EXPECT_EQ(session->viewers(), 1u);
    for (std::string line : {"one\r", "two\r", "bye\r"}) {
      AttachClientMessage msg = AttachInput{line};
      co_await ch.input.send(std::move(msg));
    }
    co_return co_await drain(ch);
  };
  auto seen = asio::co_spawn(rt_.io(), task(), asio::use_future);
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  std::string text = seen.get();
  EXPECT_EQ(text.rfind("[hi\r\n]", 0), 0u) << text;
  auto one = text.find("got=one"), two = text.find("got=two"), bye = text.find("got=bye");
  // find gives npos, the largest value, for a missing text. The rising order together with the
  // check on bye therefore also proves that one and two were found.
  EXPECT_TRUE(one < two && two < bye && bye != std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 13), "<exit 4><end>") << text;
  // The input side ended with the channel: the viewer is uncounted.
  EXPECT_TRUE(eventually([&] { return session->viewers() == 0; }));

  // An exited session: the replay, the exit and the end at once; tail 0
  // gives no replay.
  auto late = [&](std::optional<std::size_t> tail) -> boost::asio::awaitable<std::string> {
    AttachChannels ch = subscribe_session(*m, co_await asio::this_coro::executor, info.id, 80, 24, tail);
    co_return co_await drain(ch);
  };
  auto whole = asio::co_spawn(rt_.io(), late(std::nullopt), asio::use_future);
  ASSERT_EQ(whole.wait_for(5s), std::future_status::ready);
  // A single pair of brackets means that the whole scrollback came as one message, ahead of the
  // exit.
  EXPECT_EQ(whole.get(), "[" + session->scrollback_tail(SCROLLBACK_LIMIT) + "]<exit 4><end>");
  auto none = asio::co_spawn(rt_.io(), late(0), asio::use_future);
  ASSERT_EQ(none.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(none.get(), "<exit 4><end>");
}

TEST_F(AsyncSessionTest, TheReadingFollowsItsNewestViewerWithoutLosingOrRepeatingOutput) {
  Runtime loops(1, 2, 3);  // three io shards
  // The closing read keeps the agent alive after the last line, so viewers attach to a running
  // session and no exit mixes with the output.
  std::string agent =
      dir_.script("counter", "#!/bin/sh\ni=0\nwhile [ $i -lt 4000 ]; do echo \"line $i\"; i=$((i+1)); done\nread x\n");
  SessionManagerOptions options;
  // Both callbacks refer to loops, which is declared before the manager and so outlives it. One
  // supplies a loop to read on, the other tells whether a viewer's executor is one of the shards.
  options.reader_executor = [&] { return loops.next_io_executor(); };
  options.is_reader_loop = [&](const asio::any_io_executor& ex) { return loops.is_io_shard(ex); };
  auto m = SessionManager::create(builtin_adapters(), {{"claude-code", agent}}, {std::make_shared<NativeRuntime>()},
                                  options);
  auto info = m->start_session(request(), MachineId::parse(std::string(64, 'b')));
  auto session = m->find_session(info.id);

  // Viewers come one after another on the shards while the output runs;
  // each takes the reading to its own shard.
  std::vector<std::future<std::string>> seen;
  constexpr int VIEWERS = 9;
  std::vector<AttachChannels> viewers;
  viewers.reserve(VIEWERS);  // each viewer task holds a pointer to its channels
  for (int i = 0; i < VIEWERS; ++i) {
    auto ex = loops.next_io_executor();
    auto until_last_line = [](AttachChannels* ch) -> boost::asio::awaitable<std::string> {
      std::string text;
      while (auto m = co_await ch->output.recv()) {
        if (auto* out = std::get_if<AttachOutput>(&*m)) text += *out->data;
        // The session does not end by itself, so without this break the viewer would wait for more
        // output. The search covers all text so far because a message boundary may split the line.
        if (text.find("line 3999\r\n") != std::string::npos) break;
      }
      co_return text;
    };
    viewers.push_back(subscribe_session(*m, ex, info.id, 0, 0, std::nullopt));
    seen.push_back(asio::co_spawn(ex, until_last_line(&viewers.back()), asio::use_future));
    // Spreads the arrivals out, so that the viewers attach at different points of the output.
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(eventually([&] { return session->scrollback_tail(20).find("line 3999") != std::string::npos; }, 20s));

  // Every line once, in order: no byte was read twice or skipped.
  std::string all = session->scrollback_tail(SCROLLBACK_LIMIT);
  // The terminal turns each newline into "\r\n", so a line takes 7 characters plus its digits: 80
  // + 810 + 9000 + 33000 = 42890 bytes for the 4000 lines. All of it must fit in the scrollback
  // for the texts to be equal.
  std::string expected;
  for (int i = 0; i < 4000; ++i) expected += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(all, expected);
  // Each viewer saw the output from its replay on to the end; what a viewer
  // that keeps up sees is the output itself.
  for (auto& f : seen) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    std::string text = f.get();
    EXPECT_NE(text.find("line 3999\r\n"), std::string::npos);
    EXPECT_EQ(text.rfind("line 0\r\n", 0), 0u) << text.substr(0, 40);
  }
  // Must follow the loop above: each viewer task uses a pointer into this vector until its future
  // is ready.
  viewers.clear();
  m->stop_session(info.id);
  EXPECT_TRUE(eventually([&] { return std::holds_alternative<SessionExited>(session->status()); }));
}

TEST_F(AsyncSessionTest, ViewerCountFollowsDetachDropAndPeek) {
  auto m = manager_for("echo ready\nread x\n");
  auto info = m->start_session(request(), MachineId::parse(std::string(64, 'b')));
  auto session = m->find_session(info.id);
  ASSERT_TRUE(eventually([&] { return session->scrollback_tail(100).find("ready") != std::string::npos; }));
  auto ex = rt_.io().get_executor();
  AttachChannels a = subscribe_session(*m, ex, info.id, 0, 0, std::nullopt);
  AttachChannels b = subscribe_session(*m, ex, info.id, 0, 0, std::nullopt);
  EXPECT_EQ(session->viewers(), 2u);
  // Looking at a session is not viewing it: the count is still 2 after the peek.
  SessionPeek peek = m->peek_session(info.id, 256);
  EXPECT_NE(peek.text.find("ready"), std::string::npos);
  EXPECT_EQ(m->list_sessions().at(0).viewers, 2u);

  // The two viewers leave in different ways, one with a detach message and one by dropping its
  // input channel. Both still hold their output channels, so the count follows the input side
  // alone.
  AttachClientMessage detach = AttachDetach{};
  ASSERT_TRUE(a.input.try_send(detach));
  EXPECT_TRUE(eventually([&] { return session->viewers() == 1; }));
  b.input.reset();  // dropped without a detach
  EXPECT_TRUE(eventually([&] { return session->viewers() == 0; }));
  // Losing the last viewer does not end the agent.
  EXPECT_EQ(m->find_session(info.id)->status(), SessionStatus(SessionRunning{}));
  // Ends the script's read, so that the agent exits by itself.
  testing::write_session_input(*m, info.id, "\r");
}

TEST_F(AsyncSessionTest, OutputAfterTheRuntimeIsGoneTouchesNothingOfIt) {
  auto m = manager_for("echo ready\nread x\necho \"late output $x\"\nexit 6\n");
  auto info = m->start_session(request(), MachineId::parse(std::string(64, 'b')));
  auto session = m->find_session(info.id);
  ASSERT_TRUE(eventually([&] { return session->scrollback_tail(100).find("ready") != std::string::npos; }));
  {
    // The inner block ends this runtime while the session, held by the manager outside, goes on.
    Runtime short_lived(1, 1);
    AttachChannels ch = subscribe_session(*m, short_lived.executor(), info.id, 0, 0, std::nullopt);
    auto first = asio::co_spawn(short_lived.io(), ch.output.recv(), asio::use_future);
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);  // the replay
    EXPECT_EQ(session->viewers(), 1u);
    // Both tasks are left waiting when the runtime goes away.
  }
  // Checked without polling: the runtime's destructor has finished by now, so the count must
  // already be down.
  EXPECT_EQ(session->viewers(), 0u);  // the input task unwound at shutdown
  // Makes the agent print and exit when the viewer's runtime no longer exists. The output must
  // still reach the scrollback and the exit must still be noticed.
  testing::write_session_input(*m, info.id, "now\r");
  EXPECT_TRUE(eventually([&] { return session->scrollback_tail(100).find("late output now") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return std::holds_alternative<SessionExited>(session->status()); }));
}

TEST_F(AsyncSessionTest, SessionThreadsCarryTheirNames) {
  auto m = manager_for("read x\n");
  auto info = m->start_session(request(), MachineId::parse(std::string(64, 'b')));
  std::set<std::string> names;
  ASSERT_TRUE(eventually([&] {
    // Each attempt starts from an empty set, so names of threads that have since ended do not
    // count.
    names.clear();
    // Linux lists each thread of the process here, with its name in the comm file. The kernel
    // keeps only a short name, so the expected ones are cut to THREAD_NAME_LIMIT before the
    // comparison.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      names.insert(comm);
    }
    // The terminal is read on the manager's reader loop (or, where a loop
    // cannot wait on terminals, by a thread of the session's own).
    bool reader = names.count("tervik-pty") || names.count(("tervik-pty-" + info.id).substr(0, THREAD_NAME_LIMIT));
    return reader && names.count(("tervik-wait-" + info.id).substr(0, THREAD_NAME_LIMIT));
  }));
  testing::write_session_input(*m, info.id, "\r");
}

}  // namespace
}  // namespace tervik
