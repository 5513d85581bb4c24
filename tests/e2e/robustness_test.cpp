// A real daemon under the ways users and agents strain it: an agent that
// never reads its input, many sessions under a small descriptor limit, a
// loose file-creation mask, a command right after a stop, and autostart on
// a machine without launchctl.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/agents/views.hpp"
#include "core/control/control_info.hpp"
#include "core/util/json.hpp"
#include "e2e/harness.hpp"
#include "e2e/ws_client.hpp"
#include "tests/support/fake_agents.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using e2e::eventually;

// Puts its terminal in raw mode, says so, and never reads.
constexpr const char* MUTE = R"(#!/bin/sh
stty raw -echo
echo ready
exec sleep 600
)";

// Answers every line it reads.
constexpr const char* ECHOER = R"(#!/bin/sh
echo ready
while read line; do echo "got $line"; done
)";

// Waits to be stopped.
constexpr const char* IDLER = R"(#!/bin/sh
echo ready
exec sleep 600
)";

// e2e::http with a time limit on the whole exchange: a daemon that does not
// answer shows as status 0 instead of a test that never ends.
e2e::HttpReply http_within(std::chrono::seconds limit, std::uint16_t port, const std::string& method,
                           const std::string& target, const std::string& token, const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  e2e::HttpReply r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n" +
                    "authorization: Bearer " + token + "\r\n";
  if (method != "GET") {
    req += "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[8192];
  auto deadline = Clock::now() + limit;
  ssize_t n;
  while (Clock::now() < deadline && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || head_end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  r.headers = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  return r;
}

// CPU seconds that process `pid` has used so far.
double cpu_seconds(pid_t pid) {
  std::string stat = e2e::slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// A daemon whose adapters run the scripts above: claude-code is MUTE, codex
// is ECHOER, opencode is IDLER.
class RobustnessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tervik::testing::FakeAgents fake_agents(home_.root() / "agents");
    fake_agents.add("claude-code", "mute", MUTE);
    fake_agents.add("codex", "echoer", ECHOER);
    fake_agents.add("opencode", "idler", IDLER);
    fake_agents.write_config(home_.data());
    home_.env["SHELL"] = "/bin/sh";
    // Nothing answers there: the doctor's rendezvous check fails at once.
    home_.env["TERVIK_RENDEZVOUS"] = "http://127.0.0.1:" + std::to_string(e2e::free_port());
  }

  // Starts the daemon, under `sh -c` with `prefix` when one is given.
  void start_daemon(const std::string& prefix = "") {
    if (prefix.empty()) {
      daemon_.emplace(home_.spawn({"daemon"}));
    } else {
      daemon_.emplace(home_.spawn({"-c", prefix + " && exec '" TERVIK_BINARY "' daemon"}, "/bin/sh"));
    }
    auto info = home_.wait_for_file("control.json");
    ASSERT_TRUE(info) << daemon_->err() << e2e::slurp(home_.data() / "daemon.log");
    control_ = tervik::json::from_json<tervik::control::ControlInfo>(*info);
  }

  void TearDown() override {
    if (daemon_ && !daemon_->wait(0ms)) home_.run({"stop"});
  }

  e2e::HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                      std::chrono::seconds limit = 20s) {
    return http_within(limit, control_.port, method, target, control_.token, body);
  }

  // Starts a session of `adapter`; its id.
  std::string start_session(const std::string& adapter) {
    auto r = call("POST", "/v1/agents", R"({"adapter":")" + adapter + R"(","cwd":")" + home_.root().string() + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return "";
    return tervik::json::from_json<tervik::agents::StartedAgent>(r.body).session.id;
  }

  tervik::agents::SessionPeek peek(const std::string& id) {
    auto r = call("GET", "/v1/agents/self/" + id + "/peek?bytes=4096");
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return tervik::json::from_json<tervik::agents::SessionPeek>(r.body);
  }

  e2e::Home home_;
  std::optional<e2e::Process> daemon_;
  tervik::control::ControlInfo control_;
};

TEST_F(RobustnessE2E, AnAgentThatNeverReadsCannotTakeTheDaemonDown) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  std::string mute = start_session("claude-code");
  std::string echoer = start_session("codex");
  ASSERT_FALSE(mute.empty());
  ASSERT_FALSE(echoer.empty());
  ASSERT_TRUE(eventually([&] { return peek(mute).text.find("ready") != std::string::npos; }));

  // Sixteen large inputs at once into the terminal nobody reads.
  constexpr int INPUTS = 16;
  const std::string input = R"({"text":")" + std::string(100 * 1024, 'x') + R"("})";
  std::vector<e2e::HttpReply> replies(INPUTS);
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < INPUTS; ++i) {
    senders.emplace_back([&, i] {
      replies[i] = call("POST", "/v1/agents/self/" + mute + "/input", input, 60s);
      ++answered;
    });
  }
  std::this_thread::sleep_for(500ms);

  // Everything else still answers promptly.
  const auto timed = [&](const std::string& what, const std::function<int()>& request, std::chrono::seconds limit) {
    auto begun = Clock::now();
    int status = request();
    EXPECT_EQ(status, 200) << what;
    EXPECT_LT(Clock::now() - begun, limit) << what;
  };
  timed(
      "agents", [&] { return call("GET", "/v1/agents", "", 15s).status; }, 10s);
  timed(
      "config", [&] { return call("PATCH", "/v1/config", R"({"gossip_interval_secs":6})", 15s).status; }, 10s);
  timed(
      "peek", [&] { return call("GET", "/v1/agents/self/" + echoer + "/peek", "", 15s).status; }, 10s);
  timed(
      "input",
      [&] {
        return call("POST", "/v1/agents/self/" + echoer + "/input", R"({"text":"hello","enter":true})", 15s).status;
      },
      10s);
  timed(
      "doctor", [&] { return call("GET", "/v1/doctor", "", 30s).status; }, 20s);
  EXPECT_TRUE(eventually([&] { return peek(echoer).text.find("got hello") != std::string::npos; }));
  auto stop_echoer = home_.run({"agent", "stop", echoer.substr(0, 4)}, 15s);
  EXPECT_EQ(stop_echoer.status, 0) << stop_echoer.err;

  // The agent ends: every input still waiting ends with it.
  auto stop_mute = home_.run({"agent", "stop", mute}, 15s);
  EXPECT_EQ(stop_mute.status, 0) << stop_mute.err;
  EXPECT_TRUE(eventually([&] { return answered == INPUTS; }, 15s)) << answered;
  for (auto& t : senders) t.join();
  int refused_at_once = 0;
  for (const auto& r : replies) {
    if (r.status == 200) continue;  // taken before the terminal filled up
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_THAT(r.body, ::testing::MatchesRegex(".*session " + mute +
                                                " (is not reading its input|has not read its input|has ended|"
                                                "has closed its terminal).*"));
    if (r.body.find("is not reading its input") != std::string::npos) ++refused_at_once;
  }
  EXPECT_GT(refused_at_once, 0);  // more than the session's queue holds

  // Nothing is left spinning on the terminal.
  ASSERT_TRUE(eventually([&] { return peek(mute).exited; }));
  double before = cpu_seconds(daemon_->pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_seconds(daemon_->pid()) - before, 0.5);

  // `tervik stop` reports the stop once the process has ended.
  auto stop = home_.run({"stop"}, 20s);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "daemon stopped\n");
  EXPECT_FALSE(e2e::process_alive(daemon_->pid()));
  EXPECT_EQ(daemon_->wait(5s), 0);
}

TEST_F(RobustnessE2E, ExitedSessionsGiveTheirTerminalsBackUnderASmallDescriptorLimit) {
  ASSERT_NO_FATAL_FAILURE(start_daemon("ulimit -n 64"));
  std::size_t baseline = open_descriptors(daemon_->pid());
  ASSERT_LT(baseline, 48u) << "the daemon needs more descriptors than this test leaves it";
  constexpr int CYCLES = 80;
  for (int i = 0; i < CYCLES; ++i) {
    std::string id = start_session("opencode");
    ASSERT_FALSE(id.empty()) << "cycle " << i;
    ASSERT_EQ(call("POST", "/v1/agents/self/" + id + "/stop", "{}").status, 200) << "cycle " << i;
    ASSERT_TRUE(eventually([&] { return peek(id).exited; })) << "cycle " << i;
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors(daemon_->pid()) <= baseline + 2; }))
      << open_descriptors(daemon_->pid()) << " open, " << baseline << " at the start";
  // Each exited session keeps its record and output.
  auto list = call("GET", "/v1/agents");
  ASSERT_EQ(list.status, 200);
  auto view = tervik::json::from_json<tervik::agents::AgentsView>(list.body);
  ASSERT_EQ(view.machines.size(), 1u);
  ASSERT_EQ(view.machines[0].sessions.size(), static_cast<std::size_t>(CYCLES));
  for (const auto& s : view.machines[0].sessions) {
    EXPECT_EQ(s.status, tervik::agents::SessionStatus(tervik::agents::SessionExited{1}))
        << s.id;  // ended by the hang-up
  }
  // And a new session still starts and runs.
  std::string fresh = start_session("opencode");
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(eventually([&] { return peek(fresh).text.find("ready") != std::string::npos; }));
}

// Connects to 127.0.0.1:`port` and sends nothing; -1 when refused.
int idle_connection(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A hostile local user (no token needed) opens hundreds of idle connections
// to the models gateway and to the service proxy of a daemon that may open
// 256 files, as on macOS: commands still reach the daemon, and the proxy
// goes on serving once the descriptors are back.
TEST_F(RobustnessE2E, IdleClientsOfTheLocalListenersCannotTakeTheDaemonDown) {
  const std::uint16_t gateway = e2e::free_port(), proxy = e2e::free_port();
  home_.env["TERVIK_MODELS_PORT"] = std::to_string(gateway);
  home_.env["TERVIK_PROXY_PORT"] = std::to_string(proxy);
  ASSERT_NO_FATAL_FAILURE(start_daemon("ulimit -n 256"));
  ASSERT_TRUE(eventually([&] {
    int fd = idle_connection(proxy);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  constexpr int HOSTILE = 300;
  auto flood = [](std::uint16_t port) {
    std::vector<int> fds;
    for (int i = 0; i < HOSTILE; ++i) {
      int fd = idle_connection(port);
      if (fd >= 0) fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);  // accepted, or failing to be
    return fds;
  };
  auto release = [](std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
  };

  std::vector<int> held = flood(gateway);
  for (int i = 0; i < 5; ++i) {
    auto r = home_.run({"status"});
    EXPECT_EQ(r.status, 0) << "status " << i << ": " << r.err;
  }
  release(held);

  held = flood(proxy);
  std::this_thread::sleep_for(1s);
  release(held);
  // Any answer of the proxy's own shows it serving; a stopped proxy has
  // closed its listener.
  auto answer = [&] {
    auto r = http_within(5s, proxy, "GET", "/", "");
    return r.status;
  };
  EXPECT_TRUE(eventually([&] { return answer() == 404; }, 15s)) << daemon_->out();
  EXPECT_THAT(daemon_->out(), ::testing::Not(HasSubstr("service proxy stopped")));
  EXPECT_EQ(home_.run({"status"}).status, 0);
}

TEST_F(RobustnessE2E, TheSessionStartIsLogged) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  std::string id = start_session("codex");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(eventually([&] {
    return daemon_->out().find(" INFO started Codex session " + id + " in " + home_.root().string() + "\n") !=
           std::string::npos;
  })) << daemon_->out();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(RobustnessE2E, TheDataDirectoryIsTheOwnersWhateverTheMask) {
  // A fresh data directory under umask 000, made by a command that starts
  // the daemon on demand.
  fs::remove_all(home_.data());
  auto r = home_.spawn({"-c", "umask 000 && exec '" TERVIK_BINARY "' status"}, "/bin/sh");
  EXPECT_EQ(r.wait(30s), 0) << r.err();
  EXPECT_EQ(mode_of(home_.data()), 0700u);
  EXPECT_EQ(home_.run({"stop"}).status, 0);

  // The daemon itself, under the same mask, on a missing directory.
  fs::remove_all(home_.data());
  ASSERT_NO_FATAL_FAILURE(start_daemon("umask 000"));
  EXPECT_EQ(mode_of(home_.data()), 0700u);
  EXPECT_EQ(home_.run({"stop"}).status, 0);
  daemon_->wait(5s);

  // A directory that others may write to is tightened, with a warning.
  fs::permissions(home_.data(), fs::perms::all);
  ASSERT_NO_FATAL_FAILURE(start_daemon("umask 000"));
  EXPECT_EQ(mode_of(home_.data()), 0700u);
  EXPECT_THAT(daemon_->out(), HasSubstr("WARN the data directory " + home_.data().string() +
                                        " was writable by other users (mode 777); it is now 700"));
  EXPECT_EQ(home_.run({"stop"}).status, 0);
  daemon_->wait(5s);

  // A folder shared on purpose, like /tmp, is only warned about.
  ::chmod(home_.data().c_str(), 01777);
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  EXPECT_EQ(mode_of(home_.data()), 01777u);
  EXPECT_THAT(daemon_->out(), HasSubstr("WARN the data directory " + home_.data().string() +
                                        " is writable by other users (mode 1777); use a folder of your own"));
}

TEST_F(RobustnessE2E, ANewDaemonWaitsForTheLockOfOneThatIsStopping) {
  // The test holds the data directory's lock, as a daemon finishing its
  // stop would, and lets go a moment after the new daemon started.
  int lock = ::open((home_.data() / "daemon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  daemon_.emplace(home_.spawn({"daemon"}));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(daemon_->wait(0ms)) << daemon_->err();
  ::close(lock);
  auto info = home_.wait_for_file("control.json");
  ASSERT_TRUE(info) << daemon_->err();
  EXPECT_EQ(home_.run({"stop"}).out, "daemon stopped\n");
}

TEST_F(RobustnessE2E, ACommandRightAfterAStopFindsANewDaemon) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  for (int round = 0; round < 3; ++round) {
    auto stop = home_.run({"stop"}, 20s);
    EXPECT_EQ(stop.out, "daemon stopped\n") << stop.err;
    // The next command starts a new daemon at once, whatever is left of
    // the old one's stop.
    auto status = home_.run({"status"}, 30s);
    EXPECT_EQ(status.status, 0) << status.err;
  }
  EXPECT_EQ(home_.run({"stop"}).out, "daemon stopped\n");
}

TEST_F(RobustnessE2E, ADaemonThatTakesConnectionsButNeverAnswersEndsCommandsInTime) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  // Stopped, its listening socket still takes connections.
  daemon_->signal(SIGSTOP);
  const std::string stuck = "error: the Tervik daemon is not responding: no reply within 10 s\n";
  for (auto args : {std::vector<std::string>{"status"}, std::vector<std::string>{"stop"}}) {
    auto r = home_.run(args, 60s);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, stuck) << args[0];  // no second daemon was started
    EXPECT_EQ(r.out, "") << args[0];
  }
  daemon_->signal(SIGCONT);
  EXPECT_EQ(home_.run({"stop"}, 30s).out, "daemon stopped\n");
}

// ---- starting and stopping ----

// Whether a process holds the data directory's lock now.
bool lock_held(const fs::path& data) {
  int fd = ::open((data / "daemon.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

TEST_F(RobustnessE2E, AStopRightAfterASecondDaemonStartedLeavesNone) {
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  // A second daemon, started a moment later, waits for the first one's lock.
  e2e::Process second = home_.spawn({"daemon"});
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(second.wait(0ms)) << second.err();
  auto asked = Clock::now();
  auto stop = home_.run({"stop"}, 30s);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "daemon stopped\n");
  EXPECT_LT(Clock::now() - asked, 8s);
  // The waiting one gave up rather than take the stopped one's place.
  auto ended = second.wait(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 1);
  EXPECT_THAT(second.err(), HasSubstr("error: the Tervik daemon of " + home_.data().string() +
                                      " was told to stop; not starting another one\n"));
  EXPECT_TRUE(daemon_->wait(10s));
  EXPECT_FALSE(lock_held(home_.data()));
  EXPECT_FALSE(fs::exists(home_.data() / "control.json"));
}

TEST_F(RobustnessE2E, AStopRightAfterTwoCommandsStartedTheDaemonLeavesNone) {
  // Two commands that find no daemon start it at the same moment.
  std::vector<e2e::Process> commands;
  commands.push_back(home_.spawn({"status"}));
  commands.push_back(home_.spawn({"status"}));
  for (auto& c : commands) {
    auto status = c.wait(30s);
    EXPECT_EQ(status, 0) << c.err();
  }
  auto stop = home_.run({"stop"}, 30s);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "daemon stopped\n");
  // Longer than a starting daemon waits for the lock: none came after it.
  std::this_thread::sleep_for(6s);
  EXPECT_FALSE(lock_held(home_.data())) << e2e::slurp(home_.data() / "daemon.log");
  EXPECT_EQ(home_.run({"stop"}).out, "daemon is not running\n");
}

TEST_F(RobustnessE2E, ADaemonThatCannotStartEndsTheCommandWithItsError) {
  std::ofstream(home_.data() / "config.json") << R"({"control_port":"x"})";
  auto began = Clock::now();
  auto r = home_.run({"status"}, 30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(Clock::now() - began, 5s);
  EXPECT_THAT(r.err,
              HasSubstr("error: the daemon did not start: parsing " + (home_.data() / "config.json").string() + ": "));
  EXPECT_FALSE(lock_held(home_.data()));
}

TEST_F(RobustnessE2E, UnfinishedWritesOfEndedProcessesAreRemovedAtStart) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const fs::path data = home_.data();
  const std::vector<fs::path> stale = {data / ("peers.json.tmp-" + std::to_string(gone) + "-3"),
                                       data / ("services.json.tmp-" + std::to_string(gone) + "-0")};
  // A process that runs may still be writing its own.
  const fs::path running = data / ("peers.json.tmp-" + std::to_string(::getpid()) + "-1");
  for (const auto& p : stale) std::ofstream(p) << "[partial";
  std::ofstream(running) << "[partial";
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(eventually([&] {
    return daemon_->out().find("removed 2 unfinished temporary file(s) from " + data.string()) != std::string::npos;
  })) << daemon_->out();
}

TEST_F(RobustnessE2E, ADaemonWithEveryConnectionTakenIsBusyNotGone) {
  // 128 descriptors give the control server room for 64 connections.
  ASSERT_NO_FATAL_FAILURE(start_daemon("ulimit -n 128"));
  std::string id = start_session("opencode");
  ASSERT_FALSE(id.empty());
  std::vector<std::unique_ptr<e2e::WsClient>> viewers;
  for (int i = 0; i < 64; ++i) {
    viewers.push_back(
        std::make_unique<e2e::WsClient>(control_.port, "/v1/agents/self/" + id + "/attach", control_.token));
    ASSERT_EQ(viewers.back()->status(), 101) << i;
  }
  const std::string busy =
      "error: the Tervik daemon is busy: it closed the connection without an answer (too many connections to it "
      "may be open)\n";
  for (auto args : {std::vector<std::string>{"status"}, std::vector<std::string>{"stop"}}) {
    auto began = Clock::now();
    auto r = home_.run(args, 30s);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, busy) << args[0];  // no second daemon was started
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_LT(Clock::now() - began, 5s) << args[0];
  }
  EXPECT_FALSE(fs::exists(home_.data() / "daemon.log"));
  EXPECT_FALSE(daemon_->wait(0ms));
  viewers.clear();
  EXPECT_TRUE(eventually([&] { return home_.run({"status"}).status == 0; }));
  EXPECT_EQ(home_.run({"stop"}, 30s).out, "daemon stopped\n");
}

TEST_F(RobustnessE2E, AutostartWithoutLaunchctlLeavesTheDaemonRunning) {
  ASSERT_TRUE(!fs::exists("/bin/launchctl")) << "this test needs a machine without launchctl";
  ASSERT_NO_FATAL_FAILURE(start_daemon());
  std::string id = start_session("opencode");
  auto on = home_.run({"autostart", "on"}, 20s);
  EXPECT_EQ(on.status, 1);
  EXPECT_THAT(on.err, HasSubstr("error: running launchctl: "));
  // Nothing was stopped: the daemon and its session still run.
  EXPECT_FALSE(daemon_->wait(0ms));
  EXPECT_EQ(call("GET", "/v1/status").status, 200);
  EXPECT_FALSE(peek(id).exited);
  EXPECT_FALSE(fs::exists(home_.home() / "Library/LaunchAgents/com.mirolend.tervik.daemon.plist"));

  // With nothing installed, turning it off has nothing to do.
  auto off = home_.run({"autostart", "off"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "autostart was not enabled\n");
}

}  // namespace
