// The terminal attach client against a real daemon when its terminal stops
// taking output for longer than the daemon's WebSocket idle limit, and when
// its connection to the daemon is cut.
#include <signal.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "e2e/pty_run.hpp"
#include "tests/support/fake_agents.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::PtyRun;
using ::testing::HasSubstr;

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

// A daemon whose claude-code adapter runs `script` (named `name`), stopped
// at the end.
class OneAgentDaemon : public ::testing::Test {
 protected:
  void start_daemon(const char* name, const char* script) {
    tervik::testing::FakeAgents fake_agents(home_.root() / "agents");
    fake_agents.add("claude-code", name, script);
    fake_agents.write_config(home_.data());
    home_.env["SHELL"] = "/bin/sh";
    daemon_.emplace(home_.spawn({"daemon"}));
    ASSERT_TRUE(home_.wait_for_file("control.json")) << daemon_->err();
  }
  void TearDown() override {
    if (daemon_ && !daemon_->wait(0ms)) home_.run({"stop"});
  }

  e2e::Home home_;
  std::optional<e2e::Process> daemon_;
};

class AttachClientE2E : public OneAgentDaemon {
 protected:
  void SetUp() override { start_daemon("flooder", FLOODER); }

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
  EXPECT_TRUE(
      run.read_until("[detached — the session keeps running; reattach with `tervik agent attach " + id + "`]\r\n"))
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

namespace {

// Prints a line at once, then answers every line it reads.
constexpr const char* GREETER = R"(#!/bin/sh
echo greeter-ready
while read line; do echo "got=$line"; done
)";

// A session whose attach client writes its output into a file (standard
// input and the controlling terminal stay a pseudo-terminal).
class AttachToFileE2E : public OneAgentDaemon {
 protected:
  void SetUp() override { start_daemon("greeter", GREETER); }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// `tervik agent attach ID >> file`: what the file held stays, and the
// session's output follows it.
TEST_F(AttachToFileE2E, OutputAppendedToAFileKeepsWhatTheFileHeld) {
  auto r = home_.run({"agent", "start", "claude-code", "--detach", "--cwd", home_.root().string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("attach with: tervik agent attach e2e/([0-9a-f]{8})\n$")))
      << r.out;
  std::string id = m[1];

  fs::path out = home_.root() / "session.log";
  std::ofstream(out) << "kept from before\n";
  winsize size{40, 100, 0, 0};
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
    for (auto& [k, v] : home_.env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(TERVIK_BINARY), const_cast<char*>("agent"), const_cast<char*>("attach"),
                            id.data(), nullptr};
    ::execv(TERVIK_BINARY, argv.data());
    ::_exit(127);
  }
  std::string term;  // what the pseudo-terminal shows (the closing line)
  auto drain = [&] {
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 20) > 0) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      term.append(buf, static_cast<std::size_t>(n));
    }
  };
  EXPECT_TRUE(e2e::eventually([&] {
    drain();
    return read_file(out).find("greeter-ready") != std::string::npos;
  })) << read_file(out);
  (void)::write(master, "hello\r", 6);
  EXPECT_TRUE(e2e::eventually([&] {
    drain();
    return read_file(out).find("got=hello") != std::string::npos;
  })) << read_file(out);
  (void)::write(master, "\x1d", 1);
  int status = -1;
  EXPECT_TRUE(e2e::eventually([&] {
    drain();
    return ::waitpid(pid, &status, WNOHANG) == pid;
  })) << term;
  ::close(master);
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_THAT(term, HasSubstr("[detached"));

  std::string text = read_file(out);
  EXPECT_TRUE(text.starts_with("kept from before\n")) << text;
  EXPECT_THAT(text, HasSubstr("greeter-ready"));
  EXPECT_THAT(text, HasSubstr("got=hello"));
}

}  // namespace
