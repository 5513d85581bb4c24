// The terminal attach client against a real daemon when its terminal stops
// taking output for longer than the daemon's WebSocket idle limit, and when
// its connection to the daemon is cut.
#include <signal.h>

#include <fstream>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "e2e/pty_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using e2e::PtyRun;

// Waits for a line, floods its terminal with 8 MiB of text and a last line,
// then answers every line it reads.
constexpr const char* FLOODER = R"(#!/bin/sh
read go
yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 8388608
echo
echo flood-done
while read line; do echo "got=$line"; done
)";

// Longer than the control server's WebSocket idle limit (60 s).
constexpr auto STALL = 90s;

class AttachClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path bin = home_.root() / "agents";
    fs::create_directories(bin);
    fs::create_directories(home_.data());
    std::ofstream(home_.data() / "config.json")
        << R"({"agent_programs":{"claude-code":")" << e2e::write_script(bin, "flooder", FLOODER) << R"("}})";
    home_.env["SHELL"] = "/bin/sh";
    daemon_.emplace(home_.spawn({"daemon"}));
    ASSERT_TRUE(home_.wait_for_file("control.json")) << daemon_->err();
  }
  void TearDown() override {
    if (daemon_ && !daemon_->wait(0ms)) home_.run({"stop"});
  }

  // `tervik agent start claude-code --detach`; the new session's id.
  std::string start() {
    auto r = home_.run({"agent", "start", "claude-code", "--detach", "--cwd", home_.root().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("attach with: tervik agent attach e2e/([0-9a-f]{8})\n$"))) {
      ADD_FAILURE() << r.out << r.err;
      return "";
    }
    return m[1];
  }

  e2e::Home home_;
  std::optional<e2e::Process> daemon_;
};

TEST_F(AttachClientE2E, AViewerWhoseTerminalStallsPastTheIdleLimitStaysAttached) {
  std::string id = start();
  ASSERT_FALSE(id.empty());
  PtyRun run(home_, {"agent", "attach", id});
  // Attached (the session has printed nothing yet): the flood starts and
  // the terminal takes none of it for longer than the idle limit.
  ASSERT_TRUE(e2e::eventually([&] {
    auto r = home_.run({"--json", "agents"});
    return r.out.find("\"viewers\": 1") != std::string::npos;
  }));
  run.type("go\r");
  std::this_thread::sleep_for(STALL);

  // Still attached: what the session printed last comes through, and so
  // does the answer to what is typed now.
  EXPECT_TRUE(run.read_until("flood-done\r\n", 120s)) << run.out.size() << " bytes";
  run.type("still here\r");
  EXPECT_TRUE(run.read_until("got=still here\r\n", 30s)) << run.out.substr(run.out.size() - 200);
  EXPECT_EQ(run.out.find("[detached"), std::string::npos);
  EXPECT_EQ(run.out.find("[connection to the daemon lost]"), std::string::npos);
  // Output the terminal did not take in time was dropped, not held: at
  // most the client's own buffer and what the terminal and the connection
  // hold stand between the stall and the end of the flood.
  EXPECT_LT(run.out.size(), 8u << 20);
  run.type("\x1d");
  EXPECT_TRUE(run.read_until("[detached — the session keeps running; reattach with `tervik agent attach " + id +
                             "`]\r\n"))
      << run.out.substr(run.out.size() - 200);
  EXPECT_EQ(run.wait(), 0);
}

TEST_F(AttachClientE2E, ALostConnectionSaysSo) {
  std::string id = start();
  ASSERT_FALSE(id.empty());
  PtyRun run(home_, {"agent", "attach", id});
  run.type("go\r");
  ASSERT_TRUE(run.read_until("flood-done\r\n", 60s)) << run.out.size() << " bytes";
  // The daemon dies without closing the WebSocket.
  daemon_->signal(SIGKILL);
  ASSERT_TRUE(daemon_->wait(10s));
  EXPECT_TRUE(run.read_until("\r\n[connection to the daemon lost]\r\n", 10s))
      << run.out.substr(run.out.size() > 200 ? run.out.size() - 200 : 0);
  EXPECT_EQ(run.out.find("[detached"), std::string::npos);
  EXPECT_EQ(run.wait(), 0);
}

}  // namespace
