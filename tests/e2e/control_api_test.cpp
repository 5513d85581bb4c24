// The control API as a user meets it, with the real daemon: clients that are
// never served or never leave, a small descriptor limit, a route the daemon
// does not have, and machine names with blanks.
#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/harness.hpp"
#include "e2e/ws_client.hpp"
#include "tests/support/fake_agents.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::eventually;
using ::testing::HasSubstr;

// The pattern fits the indented form of control.json: one blank after the colon and lower-case hex
// digits. Text without such a field gives an empty string instead of an exception.
std::string token_of(const std::string& control_json) {
  std::smatch m;
  if (!std::regex_search(control_json, m, std::regex(R"re("token": "([0-9a-f]+)")re"))) return "";
  return m[1];
}

// Returns a descriptor the caller must close, or -1 when the connection fails. `port` is in host
// byte order.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// `tervik daemon` started by /bin/sh after the shell command `setup`.
e2e::Process spawn_daemon_after(e2e::Home& home, const std::string& setup) {
  // With `sh -c`, the first argument after the script becomes $0, so the binary's path needs no
  // quoting inside `setup`. `exec` keeps the shell's pid and limits, so daemon.pid() is the daemon
  // itself. A failing `setup` starts nothing.
  return home.spawn({"-c", setup + " && exec \"$0\" daemon", TERVIK_BINARY}, "/bin/sh");
}

TEST(ControlLimits, IdleConnectionsUnderASmallDescriptorLimitDoNotLockClientsOut) {
  e2e::Home home;
  // Plain `ulimit -n` lowers the soft and the hard limit together, so the daemon cannot raise its
  // way out: 300 idle connections are more than its 256 descriptors.
  auto daemon = spawn_daemon_after(home, "ulimit -n 256");
  ASSERT_TRUE(home.wait_for_file("control.json")) << daemon.err();
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_to(home.control_port);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 300u);
  // The idle sockets must still be open here; closing them first would free the descriptors this
  // test is about.
  auto r = home.run({"status"}, 30s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("e2e"));
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(home.run({"stop"}).status, 0);
  EXPECT_TRUE(daemon.wait(10s));
}

// The soft and hard "Max open files" of a process.
std::optional<std::pair<std::uint64_t, std::uint64_t>> open_file_limits(pid_t pid) {
  std::istringstream lines(e2e::slurp(fs::path("/proc") / std::to_string(pid) / "limits"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Max open files")) continue;
    // 14 is the length of "Max open files". A line with the values 256 and 4096 gives the pair
    // {256, 4096}.
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    // std::stoull would throw on the word "unlimited", so such a limit counts as no number at all.
    if (soft == "unlimited" || hard == "unlimited") return std::nullopt;
    return std::make_pair(std::stoull(soft), std::stoull(hard));
  }
  return std::nullopt;
}

TEST(ControlLimits, TheDaemonRaisesItsSoftDescriptorLimitToTheHardOne) {
  auto mine = open_file_limits(::getpid());
  // The daemon inherits the hard limit of this process. At 256 or below, a soft limit of 256 would
  // leave no gap to close.
  if (!mine || mine->second <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  e2e::Home home;
  home.env["TERVIK_LOG"] = "debug";
  // -S lowers the soft limit alone; with plain -n the hard one would drop too, and the two would
  // be equal from the start.
  auto daemon = spawn_daemon_after(home, "ulimit -Sn 256");
  ASSERT_TRUE(home.wait_for_file("control.json")) << daemon.err();
  auto limits = open_file_limits(daemon.pid());
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->first, limits->second);
  EXPECT_TRUE(eventually([&] {
    return daemon.out().find("open file limit " + std::to_string(limits->second)) != std::string::npos;
  })) << daemon.out();
  EXPECT_EQ(home.run({"stop"}).status, 0);
}

// Changes to home_.env must come before start_daemon(), because the process gets its environment
// when it is spawned.
class ControlApiE2E : public ::testing::Test {
 protected:
  // A shell agent under the "opencode" adapter: prints what it reads, and
  // exits 3 on the line "quit".
  static constexpr const char* ECHOER = R"(#!/bin/sh
while read line; do
  echo "got=$line"
  if [ "$line" = quit ]; then exit 3; fi
done
)";

  // The agent and the configuration are written before the spawn so that the daemon finds them at
  // start-up. A failed ASSERT leaves only this helper: the test body goes on, with an empty
  // token_.
  void start_daemon() {
    tervik::testing::FakeAgents fake_agents(home_.root());
    fake_agents.add("opencode", "echoer", ECHOER);
    fake_agents.write_config(home_.data());
    home_.env["SHELL"] = "/bin/sh";
    daemon_.emplace(home_.spawn({"daemon"}));
    auto info = home_.wait_for_file("control.json");
    ASSERT_TRUE(info) << daemon_->err();
    token_ = token_of(*info);
  }
  void TearDown() override {
    if (daemon_) home_.run({"stop"});
  }
  // `tervik agent start opencode --detach`; the new session's id.
  std::string start_session() {
    auto r = home_.run({"agent", "start", "opencode", "--detach", "--cwd", home_.root().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // The machine part may hold blanks, as it is anything up to the slash: "Old Mac/0a1b2c3d"
    // gives "0a1b2c3d". The id has to end the last line of the output.
    if (!std::regex_search(r.out, m, std::regex("attach with: tervik agent attach [^/]+/([0-9a-f]{8})\n$"))) {
      ADD_FAILURE() << r.out;
      return "";
    }
    return m[1];
  }

  // Declared before daemon_, so it is destroyed after it and the home outlives the process handle.
  e2e::Home home_;
  std::optional<e2e::Process> daemon_;
  std::string token_;
};

TEST_F(ControlApiE2E, ARouteTheDaemonDoesNotHaveIsNamedInTheAnswer) {
  start_daemon();
  auto missing = e2e::http(home_.control_port, "GET", "/v1/no/such/route", token_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"the daemon has no route for GET /v1/no/such/route"})");
}

TEST_F(ControlApiE2E, MachineNamesWithBlanksWorkInSessionReferences) {
  home_.env["TERVIK_NAME"] = "Old Mac";
  start_daemon();
  std::string id = start_session();
  ASSERT_FALSE(id.empty());
  std::string ref = "Old Mac/" + id;
  auto sent = home_.run({"agent", "send", ref, "hello there"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  // The "got=" prefix is printed by the agent's script, so a match shows that the agent read the
  // line, not merely that the terminal echoed it.
  EXPECT_TRUE(eventually([&] {
    return home_.run({"agent", "peek", ref}).out.find("got=hello there") != std::string::npos;
  }));
  EXPECT_EQ(home_.run({"agent", "stop", ref}).out, "stopped " + id + "\n");
}

TEST_F(ControlApiE2E, AnAttachWhoseClientNeverAnswersTheCloseIsReleased) {
  start_daemon();
  std::string id = start_session();
  ASSERT_FALSE(id.empty());
  e2e::WsClient ws(home_.control_port, "/v1/agents/self/" + id + "/attach", token_);
  ASSERT_EQ(ws.status(), 101) << ws.reply();
  auto viewers = [&] {
    auto r = e2e::http(home_.control_port, "GET", "/v1/agents", token_);
    std::smatch m;
    // A reply without the field gives -1, which cannot pass for the 0 awaited at the end.
    return std::regex_search(r.body, m, std::regex(R"("viewers":(\d+))")) ? std::stoi(m[1]) : -1;
  };
  EXPECT_EQ(viewers(), 1);
  // The q is no hex digit, so the escape ends after \x01. The rest is typed input that makes the
  // script exit.
  ws.send_binary("\x01quit\r");
  // The Exit, then the server's close, which this client never answers.
  bool closing = false;
  EXPECT_TRUE(eventually([&] {
    auto f = ws.read(100ms);
    // The flag stays set once a Close frame was seen, whatever later reads bring.
    closing = closing || (f && f->opcode == e2e::WsClient::Close);
    return closing;
  }));
  EXPECT_TRUE(eventually(
      [&] {
        // Reading goes on without a reply to the close, so the connection can end only from the
        // daemon's side.
        ws.read(100ms);
        return ws.ended();
      },
      20s));
  EXPECT_TRUE(eventually([&] { return viewers() == 0; }));
}

}  // namespace
