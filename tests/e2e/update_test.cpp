// Self-update end to end: a copy of the test executable (which trusts the
// test feed's key) runs as the daemon from a folder of its own, checks a
// signed feed on loopback, downloads, verifies and installs the stand-in for
// the next release, and restarts into it; refused feeds leave the installed
// copy as it was.
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/control/status_view.hpp"
#include "core/updates/release.hpp"
#include "core/updates/views.hpp"
#include "core/util/json.hpp"
#include "e2e/harness.hpp"
#include "e2e/update_feed.hpp"
#include "tests/support/fake_agents.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::eventually;
using ::testing::HasSubstr;

// Idles for at most two minutes, so a session runs until it is stopped.
constexpr const char* SLEEPER = "#!/bin/sh\necho ready\nsleep 120\n";

// What a daemon writes about itself in control.json. A pid of 0 or an empty string means that the
// value was not found.
struct Control {
  int pid = 0;
  std::string version;
  std::string token;
};

// Each test runs its own copy of the executable, because an update overwrites the file it runs
// from. Daemon and commands share that copy, and the tests tell a restart by comparing the current
// control.json with the one saved in `first_`.
class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = home_.root() / "bin" / "tervik";
    fs::create_directories(exe_.parent_path());
    fs::copy_file(TERVIK_TEST_BINARY, exe_);
    fs::permissions(exe_, fs::perms(0755));
    // Set before anything is spawned, so that both the daemon and the commands run the copy and
    // the update replaces that file rather than the build's own.
    home_.program = exe_.string();
    current_ = e2e::binary_version(TERVIK_TEST_BINARY);
    next_ = e2e::binary_version(TERVIK_TEST_NEXT_BINARY);
    // The versions are read from the binaries themselves. Were they equal, there would be nothing
    // newer to install and no way to see which binary is running.
    ASSERT_NE(current_, next_);

    feed_.emplace(home_, home_.root() / "feed");
    archive_ = e2e::pack_binary(feed_->dir(), "tervik-next.tar.gz", TERVIK_TEST_NEXT_BINARY, next_);
    // The feed's port is known only once its server is up, and the address must be in the
    // environment before the daemon is spawned.
    home_.env["TERVIK_UPDATE_URL"] = feed_->url("/stable.json");
    home_.env["SHELL"] = "/bin/sh";

    tervik::testing::FakeAgents fake_agents(home_.root());
    fake_agents.add("claude-code", "sleeper", SLEEPER);
    // extra_config() is virtual and works here because SetUp runs on the finished object; called
    // from a constructor, it would miss a derived class's override.
    fake_agents.write_config(home_.data(), extra_config());
    // The bytes before any update, against which tests check that a refused update changed
    // nothing.
    installed_ = e2e::slurp(exe_);
  }
  // Stops by command and not through `daemon_`, which knows only the first process: after a
  // restart, the running daemon is a different one.
  void TearDown() override { home_.run({"stop"}); }

  virtual std::string extra_config() const { return ""; }

  // Saves the first daemon's pid and version once control.json exists. Later checks for a restart
  // compare against them, so this has to run before any update.
  void start_daemon() {
    daemon_.emplace(home_.spawn({"daemon"}));
    ASSERT_TRUE(home_.wait_for_file("control.json")) << daemon_->err();
    first_ = control();
  }

  // Searches the text instead of parsing it, so a file that is missing a value leaves that field
  // at its default and callers that poll simply try again.
  Control control() {
    Control c;
    std::string text = e2e::slurp(home_.data() / "control.json");
    std::smatch m;
    if (std::regex_search(text, m, std::regex(R"re("pid": (\d+))re"))) c.pid = std::stoi(m[1]);
    if (std::regex_search(text, m, std::regex(R"re("version": "([^"]+)")re"))) c.version = m[1];
    if (std::regex_search(text, m, std::regex(R"re("token": "([0-9a-f]+)")re"))) c.token = m[1];
    return c;
  }

  // Waits for a daemon of `version` other than the first one.
  bool restarted_into(const std::string& version, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          // Reaped, the old daemon is gone for the restart helper's kill -0.
          if (daemon_) daemon_->wait(0ms);
          Control c = control();
          // The pid is what proves a restart, since a daemon may restart into the version it
          // already had. A pid of 0 means that control.json could not be read yet.
          return c.pid != 0 && c.pid != first_.pid && c.version == version;
        },
        limit);
  }

  tervik::updates::UpdateView update_view() {
    // Read anew for every request, so the token is that of the daemon running now, not of one that
    // has been replaced.
    Control c = control();
    auto reply = e2e::http(home_.control_port, "GET", "/v1/update", c.token);
    return tervik::json::from_json<tervik::updates::UpdateView>(reply.body);
  }

  // Takes the session's id, 8 hex digits, from the attach command printed for the user. When there
  // is none it records a failure and returns an empty string, which callers check before going on.
  std::string start_session() {
    auto r = home_.run({"agent", "start", "claude-code", "--detach", "--cwd", home_.root().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("tervik agent attach e2e/([0-9a-f]{8})"))) {
      ADD_FAILURE() << r.out;
      return "";
    }
    return m[1];
  }

  void publish_next() {
    feed_->publish("stable.json", e2e::manifest(next_, feed_->url("/tervik-next.tar.gz"), archive_));
  }

  e2e::Home home_;
  std::optional<e2e::FeedServer> feed_;
  // The process this test spawned. It does not follow the daemon through a restart.
  std::optional<e2e::Process> daemon_;
  fs::path exe_;
  std::string current_, next_, installed_;
  e2e::FileFacts archive_;
  Control first_;
};

TEST_F(UpdateE2E, InstallsTheNewBinaryAndRestartsIntoIt) {
  start_daemon();
  EXPECT_EQ(first_.version, current_);
  publish_next();

  auto r = home_.run({"update"}, 60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("installing Tervik " + next_ + " (now " + current_ + ")\n"));
  // Either the installed state or the daemon's going away ends the command.
  EXPECT_THAT(r.out, HasSubstr("✓ installed Tervik " + next_));
  // The file on disk is already the new one when the command returns, whether or not the daemon
  // has restarted by then.
  EXPECT_EQ(e2e::binary_version(exe_), next_);

  ASSERT_TRUE(restarted_into(next_, 30s)) << e2e::slurp(home_.data() / "daemon.log") << daemon_->out();
  auto status = home_.run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("tervik " + next_ + "\n"));
  auto json_status = tervik::json::from_json<tervik::control::StatusView>(home_.run({"--json", "status"}).out);
  EXPECT_EQ(json_status.version, next_);
  ASSERT_TRUE(json_status.update);
  EXPECT_EQ(json_status.update->current_version, next_);
  EXPECT_FALSE(json_status.update->restart_pending);
  EXPECT_FALSE(fs::exists(home_.data() / "updates"));  // the new daemon cleared the downloads
  // The old process must be gone, not left running beside its successor.
  EXPECT_FALSE(e2e::process_alive(first_.pid));
}

TEST_F(UpdateE2E, ARunningSessionHoldsTheRestartBackUntilItEnds) {
  start_daemon();
  publish_next();
  std::string id = start_session();
  ASSERT_FALSE(id.empty());

  auto r = home_.run({"update"}, 60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("the daemon restarts once the 1 running session(s) end"));
  EXPECT_EQ(e2e::binary_version(exe_), next_);

  // Installed, waiting: the old daemon goes on serving.
  std::this_thread::sleep_for(2s);
  // Two seconds are enough for a restart that wrongly ignores the session to show up as a new pid.
  EXPECT_EQ(control().pid, first_.pid);
  auto view = update_view();
  EXPECT_TRUE(view.restart_pending);
  EXPECT_EQ(view.running_sessions, 1u);
  // Compares the whole state as JSON, so both the kind and the version count: for 0.3.4 it is
  // {"state":"installed","version":"0.3.4"}.
  EXPECT_EQ(tervik::json::to_json_compact(view.state), R"({"state":"installed","version":")" + next_ + "\"}");

  // Asking again says what waits instead of installing it a second time.
  for (auto args : {std::vector<std::string>{"update"}, std::vector<std::string>{"update", "--check"}}) {
    auto again = home_.run(args, 60s);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(
        again.out,
        "Tervik " + next_ + " is installed (this is " + current_ + ")\n" +
            "  the daemon restarts once the 1 running session(s) end (or now: tervik update --restart --force)\n");
  }

  // Only the session is ended and nobody asks for a restart: the daemon has to notice by itself
  // that nothing holds it back any more.
  EXPECT_EQ(home_.run({"agent", "stop", id}).status, 0);
  // The update task tries at its next wake-up (the first one a minute after
  // the daemon started, then every 30 s).
  ASSERT_TRUE(restarted_into(next_, 150s)) << e2e::slurp(home_.data() / "daemon.log") << daemon_->out();
}

TEST_F(UpdateE2E, ARestartOnRequestWaitsForForceWhileSessionsRun) {
  start_daemon();
  ASSERT_FALSE(start_session().empty());
  auto r = home_.run({"update", "--restart"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: 1 agent session(s) are running on this Mac; restarting would stop them (use force)\n");
  // A refused restart must leave the daemon, and with it the session, running.
  EXPECT_EQ(control().pid, first_.pid);

  r = home_.run({"update", "--restart", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "the daemon is restarting\n");
  // Nothing was installed, so the daemon comes back with the same version; only the new pid shows
  // that it restarted.
  ASSERT_TRUE(restarted_into(current_, 30s)) << e2e::slurp(home_.data() / "daemon.log") << daemon_->out();
}

TEST_F(UpdateE2E, RefusedFeedsLeaveTheInstalledBinaryAsItWas) {
  start_daemon();
  const std::string feed_url = feed_->url("/stable.json");
  const std::string artifact_url = feed_->url("/tervik-next.tar.gz");
  auto publish = [&](const std::string& manifest) { feed_->publish("stable.json", manifest); };
  // One refused or declined update: `prepare` changes the feed, and the rest is what the command
  // must then give. Standard output is compared only by its ending, as progress may come before
  // it, so an empty `out` checks nothing.
  struct Case {
    std::string name;
    std::function<void()> prepare;
    int status;
    std::string out;  // what standard output ends with
    std::string err;
  };
  e2e::FileFacts wrong_hash = archive_;
  // As long as a real SHA-256 in hex, so it is refused for not matching the download and not for
  // its form.
  wrong_hash.sha256 = std::string(64, 'c');
  e2e::FileFacts wrong_size = archive_;
  // One byte more than the server delivers: for an archive of 5000 bytes the error reads "5000 of
  // 5001 bytes".
  wrong_size.size += 1;
  // The cases run in this order against one daemon, which remembers the newest version offered.
  // 0.0.1 therefore counts as up to date in the first case but as a replay later on, and the
  // unreachable feed comes last because stop() ends the server for good.
  const std::vector<Case> cases = {
      // First, before the feed offered anything newer.
      {"older version", [&] { publish(e2e::manifest("0.0.1", artifact_url, archive_)); }, 0,
       "Tervik " + current_ + " is up to date (stable channel)\n", ""},
      {"bad signature",
       [&] {
         publish_next();
         // Starts from a properly signed feed and changes only the payload, keeping the old
         // signature, so the signature check is what has to catch it.
         auto feed = tervik::updates::read_signed_manifest(e2e::slurp(feed_->dir() / "stable.json"));
         feed.payload = std::regex_replace(feed.payload, std::regex("\"size\":\\d+"), "\"size\":1");
         std::ofstream(feed_->dir() / "stable.json") << tervik::json::to_json_compact(feed);
       },
       1, "", "error: the update feed signature is invalid: invalid signature\n"},
      {"wrong hash", [&] { publish(e2e::manifest(next_, artifact_url, wrong_hash)); }, 1, "\n",
       "error: update failed: the download does not match the signed release (sha256 " + archive_.sha256 + ")\n"},
      {"wrong size", [&] { publish(e2e::manifest(next_, artifact_url, wrong_size)); }, 1, "\n",
       fmt::format("error: update failed: the download is incomplete ({} of {} bytes)\n", archive_.size,
                   wrong_size.size)},
      // The feed offered the next version before: an older one now is a
      // replay.
      {"replayed older feed", [&] { publish(e2e::manifest("0.0.1", artifact_url, archive_)); }, 1, "",
       "error: the update feed offers 0.0.1 though it offered " + next_ +
           " before; an older feed is refused (replayed or rolled back)\n"},
      {"oversized feed", [&] { publish(e2e::manifest(next_, artifact_url, archive_, std::string(1100 * 1024, 'n'))); },
       1, "", "error: reading " + feed_url + ": the update feed is larger than 1048576 bytes\n"},
      {"unreachable feed", [&] { feed_->stop(); }, 1, "", "error: fetching " + feed_url + ": Connection refused\n"},
  };
  // After every case the executable must be unchanged byte for byte and the same daemon still
  // running, so no case passes a damaged state on to the next.
  for (const auto& c : cases) {
    c.prepare();
    auto r = home_.run({"update"}, 60s);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(c.out)) << c.name << ": " << r.out;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_TRUE(e2e::slurp(exe_) == installed_) << c.name;
    EXPECT_EQ(control().pid, first_.pid) << c.name;
  }
  auto view = update_view();
  EXPECT_FALSE(view.restart_pending);
  EXPECT_EQ(view.install.kind, "binary");
  EXPECT_TRUE(view.install.can_install);
}

// The daemon is stopped while the download stalls: `tervik update` does not
// claim an installation that never happened, and the stop is not held up by
// the download.
TEST_F(UpdateE2E, AStopDuringTheDownloadIsNoInstallation) {
  start_daemon();
  feed_->publish("stable.json", e2e::manifest(next_, feed_->url("/tervik-next.tar.gz.stall"), archive_));
  // Spawned rather than run, so that the test can stop the daemon while the command is still
  // waiting.
  auto update = home_.spawn({"update"});
  ASSERT_TRUE(eventually([&] { return update_view().state.index() == 4; }, 20s)) << update.out();  // downloading
  // One clock covers both the stop and the end of the update command: together they must take less
  // than 40 s, though each may wait that long on its own.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(home_.run({"stop"}, 40s).status, 0);
  auto status = update.wait(40s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
  EXPECT_EQ(status, 1) << update.out() << update.err();
  // Only standard output is checked for the word, since the expected error message contains
  // "installed" itself.
  EXPECT_THAT(update.out(), ::testing::Not(HasSubstr("installed")));
  EXPECT_EQ(update.err(), "error: the daemon stopped before Tervik " + next_ + " was installed\n");
  EXPECT_TRUE(e2e::slurp(exe_) == installed_);
}

class DisabledUpdateE2E : public UpdateE2E {
  // Begins with a comma because the text is added behind the members already in the configuration.
  std::string extra_config() const override { return R"(,"updates_enabled":false)"; }
};

TEST_F(DisabledUpdateE2E, NothingIsCheckedInstalledOrRestarted) {
  start_daemon();
  publish_next();
  auto r = home_.run({"update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: updates are disabled on this device\n");
  // Force overrides running sessions, but not the setting that turns updates off.
  r = home_.run({"update", "--restart", "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: updates are disabled on this device\n");
  Control c = control();
  // Goes to the daemon directly, past the command line, to show that the daemon itself refuses and
  // not just the command.
  auto install = e2e::http(home_.control_port, "POST", "/v1/update/install", c.token, "{}");
  EXPECT_EQ(install.status, 400);
  EXPECT_EQ(install.body, R"({"error":"updates are disabled on this device"})");
  auto view = update_view();
  EXPECT_FALSE(view.enabled);
  EXPECT_EQ(view.install.kind, "unsupported");
  EXPECT_EQ(view.install.reason, "updates for this device come from the App Store");
  EXPECT_EQ(tervik::json::to_json_compact(view.state), R"({"state":"idle"})");
  // Gives a restart that should not happen time to show before the pid is compared.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(control().pid, first_.pid);
  EXPECT_TRUE(e2e::slurp(exe_) == installed_);
}

}  // namespace
