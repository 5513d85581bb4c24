#include "core/agents/attach_async.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support.hpp"

namespace tervik {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

class AsyncSessionTest : public ::testing::Test {
 protected:
  AsyncSessionTest() : home_("HOME", dir_.str()), shell_("SHELL", "/bin/sh") {}
  std::shared_ptr<SessionManager> manager_for(const std::string& body) {
    std::string agent = dir_.script("agent", "#!/bin/sh\n" + body);
    return SessionManager::create(builtin_adapters(), {{"claude-code", agent}},
                                  {std::make_shared<NativeRuntime>()});
  }
  StartAgent request() {
    StartAgent r;
    r.adapter = "claude-code";
    r.cwd = dir_.str();
    return r;
  }
  TempDir dir_;
  ScopedEnv home_, shell_;
  Runtime rt_{2, 4};
};

TEST_F(AsyncSessionTest, AViewerTaskTypesAndReadsWithoutBlockingAThread) {
  auto m = manager_for("while read x; do echo \"got=$x\"; [ \"$x\" = bye ] && exit 4; done\n");
  auto info = m->start_session(request(), std::string(64, 'b'));
  auto task = [&]() -> asio::awaitable<std::string> {
    Attachment viewer = m->subscribe_session(info.id, 0, 0, std::nullopt);
    std::string seen = viewer.replay();
    co_await async_write_pty(viewer.session(), "hello\r");
    co_await async_write_pty(viewer.session(), "bye\r");
    for (;;) {
      auto r = co_await async_receive(viewer.output());
      if (r.outcome != OutputReceiver::Outcome::message) co_return seen + "<closed>";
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
  auto info = m->start_session(request(), std::string(64, 'b'));
  auto session = m->find_session(info.id);
  ASSERT_TRUE(eventually([&] { return session->scrollback_tail(100).find("ready") != std::string::npos; }));
  // Far more than a terminal's input buffer holds: the write blocks in the pool.
  auto write = asio::co_spawn(rt_.io(), async_write_pty(session, std::string(4 << 20, 'x')),
                              asio::use_future);
  auto timer_task = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 4; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return true;
  };
  auto ticks = asio::co_spawn(rt_.io(), timer_task(), asio::use_future);
  ASSERT_EQ(ticks.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(write.wait_for(0ms), std::future_status::timeout);
  // Hanging the agent up releases the blocked write (the terminal drops
  // its input or the write fails; either way the pool thread is free).
  m->stop_session(info.id);
  ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
}

TEST_F(AsyncSessionTest, SessionThreadsCarryTheirNames) {
  auto m = manager_for("read x\n");
  auto info = m->start_session(request(), std::string(64, 'b'));
  std::set<std::string> names;
  ASSERT_TRUE(eventually([&] {
    names.clear();
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::string comm;
      std::getline(std::ifstream(task.path() / "comm"), comm);
      names.insert(comm);
    }
    return names.count(("tervik-pty-" + info.id).substr(0, THREAD_NAME_LIMIT)) &&
           names.count(("tervik-wait-" + info.id).substr(0, THREAD_NAME_LIMIT));
  }));
  m->write_session_input(info.id, "\r");
}

}  // namespace
}  // namespace tervik
