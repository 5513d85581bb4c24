// The command runner with the real daemon: auto-start on first use, the
// same JSON for both placements of --json, stop, settings, and concurrent
// first commands that must leave one daemon.
#include <dirent.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/json.hpp"
#include "core/util/json_value.hpp"
#include "tests/e2e/harness.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace json = tervik::json;
using namespace std::chrono_literals;

pid_t daemon_pid(e2e::Home& home) {
  auto info = json::from_json<json::Value>(e2e::slurp(home.data() / "control.json"));
  return static_cast<pid_t>(*info.find("pid")->as_u64());
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (e2e::process_alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Live `tervik daemon` processes whose TERVIK_HOME is this home's.
std::vector<pid_t> daemons_of(e2e::Home& home) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0 || !e2e::process_alive(pid)) continue;
    auto base = e2e::fs::path("/proc") / entry->d_name;
    std::string cmdline = e2e::slurp(base / "cmdline");
    if (cmdline != std::string(TERVIK_BINARY) + '\0' + "daemon" + '\0') continue;
    std::string environ = e2e::slurp(base / "environ");
    if (environ.find("TERVIK_HOME=" + home.data().string() + '\0') == std::string::npos) continue;
    out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

TEST(RunnerWithDaemon, StatusStartsTheDaemonStopStopsIt) {
  e2e::Home home;
  auto first = home.run({"status"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "started the Tervik daemon (log: " + (home.data() / "daemon.log").string() + ")\n");
  EXPECT_THAT(first.out, StartsWith("e2e  ("));
  EXPECT_THAT(first.out, HasSubstr("\n\nNot in a circle yet.\n"));
  EXPECT_THAT(first.out, HasSubstr("\nRemote agents on this machine: "));
  EXPECT_THAT(e2e::slurp(home.data() / "daemon.log"), HasSubstr("control API on http://127.0.0.1:"));
  pid_t pid = daemon_pid(home);
  EXPECT_TRUE(e2e::process_alive(pid));

  // Later commands find the running daemon and start nothing.
  auto before = home.run({"--json", "status"});
  auto after = home.run({"status", "--json"});
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(before.err, "");
  // Equal but for the clock: this machine's last_seen is "now".
  auto without_clock = [](std::string text) {
    return std::regex_replace(text, std::regex("\"last_seen\": [0-9]+"), "\"last_seen\": T");
  };
  EXPECT_EQ(without_clock(before.out), without_clock(after.out));
  EXPECT_THAT(before.out, StartsWith("{\n  \"version\": "));
  EXPECT_EQ(before.out.back(), '\n');
  EXPECT_NO_THROW(json::from_json<json::Value>(before.out));
  EXPECT_EQ(daemons_of(home), std::vector<pid_t>{pid});

  auto stop = home.run({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "daemon stopped\n");
  EXPECT_TRUE(wait_until_gone(pid));
  auto again = home.run({"stop"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "daemon is not running\n");
  EXPECT_EQ(again.err, "");
}

TEST(RunnerWithDaemon, ConfigShowAndSet) {
  e2e::Home home;
  auto show = home.run({"config", "show"});
  ASSERT_EQ(show.status, 0) << show.err;
  auto config = json::from_json<json::Value>(show.out);
  ASSERT_TRUE(config.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : *config.as_object()) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_THAT(show.out, StartsWith("{\n  \""));

  auto set = home.run({"config", "set", "machine-name", "studio"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "saved\n");
  auto json_show = home.run({"config", "show", "--json"});
  EXPECT_THAT(json_show.out, HasSubstr("\n  \"machine_name\": \"studio\",\n"));

  auto bad = home.run({"config", "set", "auto-update", "maybe"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: expected true/false, got 'maybe'\n");
  home.run({"stop"});
}

TEST(RunnerWithDaemon, ConcurrentFirstCommandsLeaveOneDaemon) {
  e2e::Home home;
  std::vector<e2e::Process> clients;
  for (int i = 0; i < 2; ++i) clients.push_back(home.spawn({"status"}));
  for (auto& c : clients) {
    auto status = c.wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << c.err();
    EXPECT_THAT(c.out(), StartsWith("e2e  ("));
  }
  // A daemon that lost the race for the data directory exits on its own.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto running = daemons_of(home);
  while (running.size() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    running = daemons_of(home);
  }
  EXPECT_EQ(running.size(), 1u);
  if (!running.empty()) {
    EXPECT_EQ(running.front(), daemon_pid(home));
  }
  home.run({"stop"});
  for (pid_t pid : running) wait_until_gone(pid);
}

// A daemon that cannot start (here: a control port override that is not a
// port) ends the command as soon as it has exited, with its error line.
TEST(RunnerWithDaemon, DaemonThatNeverAnswers) {
  e2e::Home home;
  home.env["TERVIK_CONTROL_PORT"] = "not-a-port";
  auto r = home.run({"--json", "status"}, 30s);
  std::string log = (home.data() / "daemon.log").string();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "started the Tervik daemon (log: " + log +
                       ")\nerror: the daemon did not start: invalid digit found in string\n");
  EXPECT_THAT(e2e::slurp(log), HasSubstr("error: "));
}

// A fresh restart.marker means a daemon is on its way: the command waits
// for it instead of starting one of its own.
TEST(RunnerWithDaemon, FreshRestartMarkerWaitsForTheRestartingDaemon) {
  e2e::Home home;
  e2e::fs::create_directories(home.data());
  std::ofstream(home.data() / "restart.marker") << std::time(nullptr);
  auto client = home.spawn({"status"});
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(e2e::fs::exists(home.data() / "daemon.log"));  // nothing started yet
  auto daemon = home.spawn({"daemon"});
  auto status = client.wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << client.err();
  EXPECT_EQ(client.err(), "");
  EXPECT_THAT(client.out(), StartsWith("e2e  ("));
  home.run({"stop"});
  EXPECT_TRUE(daemon.wait(10s).has_value());
}

}  // namespace
