// Members that crash and come straight back: the other daemons' old
// connections to them end at once, and a request made right after the
// restart goes through on a new connection instead of dying with the old one.
#include <csignal>
#include <fstream>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/control/status_view.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/peer_fixture.hpp"
#include "tests/support/fake_agents.hpp"

namespace tervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::eventually;
using ::testing::HasSubstr;

// Echoes one line of input, then waits to be stopped.
constexpr const char* LINE_ECHOER = R"(#!/bin/sh
echo "ready"
read answer
echo "got=$answer"
sleep 600
)";

TEST(PeerRestartE2E, ARequestRightAfterAMemberRestartedGoesThroughAtOnce) {
  e2e::TestNetwork net({"studio", "laptop"});
  for (std::size_t i = 0; i < net.size(); ++i) {
    tervik::testing::FakeAgents fake_agents(net[i].home.root());
    fake_agents.add("claude-code", "echoer", LINE_ECHOER);
    net[i].home.env["SHELL"] = "/bin/sh";
    // One gossip round at the start, then none for the test's length: only
    // the request itself meets the connection to the old laptop.
    fake_agents.write_config(net[i].home.data(), R"(,"gossip_interval_secs":3600,"allow_remote_agents":true)");
  }
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  auto& studio = net[0];
  auto& laptop = net[1];
  ASSERT_TRUE(eventually([&] { return studio.sees_online(net.circle.ids[1]); }, 30s));
  // The studio's connection to the laptop is up and cached.
  auto peek = studio.call("GET", "/v1/agents/laptop/00000000/peek");
  ASSERT_EQ(peek.body, R"({"error":"no session '00000000'"})");

  laptop.daemon->signal(SIGKILL);
  laptop.daemon->wait();
  laptop.daemon.reset();
  ASSERT_NO_FATAL_FAILURE(laptop.start());
  auto restarted = std::chrono::steady_clock::now();
  auto started = laptop.home.run({"agent", "start", "claude-code", "--detach", "--cwd", laptop.home.root().string()});
  ASSERT_EQ(started.status, 0) << started.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started.out, m, std::regex("tervik agent attach laptop/([0-9a-f]{8})\n$")))
      << started.out;
  std::string id = m[1];
  ASSERT_TRUE(eventually([&] {
    return laptop.home.run({"agent", "peek", id}).out.find("ready") != std::string::npos;
  }));
  auto since_restart = std::chrono::steady_clock::now() - restarted;

  auto before = std::chrono::steady_clock::now();
  auto sent = studio.home.run({"agent", "send", "laptop/" + id, "after the restart"}, 30s);
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_LT(took, 3s) << "sent " << std::chrono::duration_cast<std::chrono::milliseconds>(since_restart).count()
                      << " ms after the restart";
  EXPECT_TRUE(eventually([&] {
    return laptop.home.run({"agent", "peek", id}).out.find("got=after the restart") != std::string::npos;
  }));
  EXPECT_THAT(sent.err, ::testing::Not(HasSubstr("closed locally")));
}

}  // namespace
}  // namespace tervik
