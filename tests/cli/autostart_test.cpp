// `tervik autostart`: a running daemon is stopped before the LaunchAgent is
// installed, and the three states print their texts. Run in-process, so the
// platform's launchctl can be a stand-in.
#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/run.hpp"
#include "core/platform/launch_agent.hpp"
#include "core/platform/tools.hpp"
#include "core/util/runtime.hpp"
#include "tests/cli/fake_daemon.hpp"

namespace tervik::cli {
namespace {

namespace fs = std::filesystem;
using runner_test::FakeDaemon;
using runner_test::ok;

// Runs the command against a fake daemon and a temporary home. HOME and TERVIK_HOME belong to the
// whole process, so they are redirected before each test and put back or cleared after it.
class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be read before HOME is overwritten below, and is copied because the pointer from
    // getenv may not survive the change.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("TERVIK_HOME", fake_.home.data().c_str(), 1);
    ::setenv("HOME", fake_.home.home().c_str(), 1);
    // Writes its arguments to a file and succeeds, so the real launchctl is never asked to load
    // anything.
    tool("launchctl", "printf '%s\\n' \"$*\" >> '" + (fake_.home.root() / "launchctl-calls").string() + "'");
    tool("id", "echo 501");
    // The overrides are held in members so that they outlive SetUp and are still in place when the
    // command runs.
    launchctl_ = std::make_unique<platform::ToolOverride>(platform::Tool::launchctl, fake_.home.root() / "launchctl");
    id_ = std::make_unique<platform::ToolOverride>(platform::Tool::id, fake_.home.root() / "id");
  }
  void TearDown() override {
    ::unsetenv("TERVIK_HOME");
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  void tool(const std::string& name, const std::string& body) {
    auto p = fake_.home.root() / name;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // Runs `tervik autostart <state>` and gives what it wrote.
  std::string run(const std::string& state) {
    Cli cli;
    cli.command.value = CliCommand::Autostart{state};
    ::testing::internal::CaptureStdout();
    // The coroutine works on the local cli; waiting on the future below keeps that object alive
    // until the command has finished.
    auto done = asio::co_spawn(runtime_.executor(), run_command(cli), asio::use_future);
    try {
      done.get();
    } catch (...) {
      // The capture must also be ended on failure, because gtest allows only one at a time and the
      // next run would abort.
      std::fflush(stdout);
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  // Declared before the runtime and so destroyed after it. The shutdown request is the only one
  // given an answer here.
  FakeDaemon fake_{{{"POST /v1/shutdown", ok(R"({"ok":true})")}}};
  Runtime runtime_{2, 2};
  std::unique_ptr<platform::ToolOverride> launchctl_, id_;
  std::optional<std::string> old_home_;
};

TEST_F(Autostart, OnStopsTheRunningDaemonFirst) {
  fs::path plist = fake_.home.home() / "Library/LaunchAgents/com.mirolend.tervik.daemon.plist";
  EXPECT_EQ(run("status"), "autostart is off\n");
  EXPECT_EQ(run("on"), "the daemon now starts at login (" + plist.string() + ")\n");
  auto calls = fake_.calls();
  // One call after both "status" and "on" shows that asking for the status does not contact the
  // daemon.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method + " " + calls[0].path, "POST /v1/shutdown");
  ASSERT_TRUE(fs::exists(plist));
  EXPECT_THAT(e2e::slurp(plist), ::testing::HasSubstr((fake_.home.data() / "daemon.log").string()));
  EXPECT_EQ(run("status"), "autostart is on\n");
  EXPECT_EQ(run("off"), "autostart disabled\n");
  // Switching it off twice is not an error; only the text differs.
  EXPECT_EQ(run("off"), "autostart was not enabled\n");
  EXPECT_EQ(run("status"), "autostart is off\n");
}

TEST_F(Autostart, OnWithoutADaemonStopsNothing) {
  // The fake daemon goes on listening, but without this file the command does not find it, so no
  // request may arrive.
  fs::remove(fake_.home.data() / "control.json");
  EXPECT_THAT(run("on"), ::testing::StartsWith("the daemon now starts at login ("));
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace tervik::cli
