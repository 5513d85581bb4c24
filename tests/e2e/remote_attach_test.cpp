// Attaching to a session of another machine: two daemons of one circle on
// loopback, the real command line on a terminal of its own attached through
// one daemon to a session that the other runs (replay, live output, input,
// resize, detach, exit), `agent start --on` attaching, the attach WebSocket
// driven directly, a stalled viewer beside a live one, and the ends of an
// attachment when a daemon stops or a member is removed.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/agents/views.hpp"
#include "core/control/status_view.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/peer_fixture.hpp"
#include "tests/e2e/pty_run.hpp"
#include "tests/e2e/ws_client.hpp"
#include "tests/support/fake_agents.hpp"

using tervik::agents::AgentsView;
using tervik::agents::SessionInfo;
using tervik::agents::SessionRunning;
using tervik::agents::SessionStatus;

namespace tervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::collect_output;
using e2e::eventually;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Asks a question, reads the answer and exits with its first argument.
constexpr const char* ASKER = R"(#!/bin/sh
echo "hello from $(basename "$HOME") $1"
printf 'Do you want to proceed?\n'
read answer
echo "answer=$answer"
exit "$1"
)";

// Prints 300 numbered lines, then waits for a line of input and exits 5.
constexpr const char* COUNTER = R"(#!/bin/sh
i=0
while [ $i -lt 300 ]; do echo "line $i"; i=$((i+1)); sleep 0.005; done
echo "counted"
read x
exit 5
)";

// Prints its terminal size at start and at each SIGWINCH; idles for at most
// two minutes.
constexpr const char* SIZER = R"(#!/bin/sh
trap 'stty size' WINCH
stty size
n=0
while [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done
)";

// Waits for a line, floods its terminal with FLOOD_BYTES of text, then
// waits for another line and exits 7.
constexpr std::size_t FLOOD_BYTES = 24u << 20;
const std::string FLOODER = "#!/bin/sh\nread go\nyes 0123456789abcdefghijklmnopqrstuvwxyz | head -c " +
                            std::to_string(FLOOD_BYTES) + "\necho\necho flood-done\nread x\nexit 7\n";

std::string detached_line(const std::string& id) {
  return "[detached — the session keeps running; reattach with `tervik agent attach " + id + "`]\r\n";
}

// Two machines, studio (the controller) and laptop, each running the fake
// agents and taking sessions from the other.
class RemoteAttachE2E : public ::testing::Test {
 protected:
  RemoteAttachE2E() : net_({"studio", "laptop"}) {}

  void SetUp() override {
    for (std::size_t i = 0; i < net_.size(); ++i) {
      auto& home = net_[i].home;
      tervik::testing::FakeAgents fake_agents(home.root() / "agents");
      fake_agents.add("claude-code", "asker", ASKER);
      fake_agents.add("codex", "counter", COUNTER);
      fake_agents.add("opencode", "sizer", SIZER);
      fake_agents.add("antigravity", "flooder", FLOODER);
      home.env["SHELL"] = "/bin/sh";
      fake_agents.write_config(home.data(), R"(,"gossip_interval_secs":1,"allow_remote_agents":true)");
    }
    ASSERT_NO_FATAL_FAILURE(net_.start_all());
  }

  e2e::TestDaemon& studio() { return net_[0]; }
  e2e::TestDaemon& laptop() { return net_[1]; }

  // Starts `adapter` on `on` from `from`'s command line without attaching;
  // the new session's id.
  std::string start(e2e::TestDaemon& from, const std::string& on, const std::string& adapter,
                    std::vector<std::string> args = {}) {
    std::vector<std::string> cmd = {"agent", "start",    adapter, "--on",
                                    on,      "--detach", "--cwd", from.home.root().string()};
    if (!args.empty()) {
      cmd.push_back("--");
      cmd.insert(cmd.end(), args.begin(), args.end());
    }
    auto r = from.home.run(cmd);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("attach with: tervik agent attach [a-z]+/([0-9a-f]{8})\n$"))) {
      ADD_FAILURE() << r.out << r.err;
      return "";
    }
    return m[1];
  }

  // Session `id` as its own machine `d` lists it.
  std::optional<SessionInfo> local_session(e2e::TestDaemon& d, const std::string& id) {
    auto r = d.home.run({"--json", "agents"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto view = json::from_json<AgentsView>(r.out);
    for (const auto& m : view.machines) {
      if (!m.machine.is_self) continue;
      for (const auto& s : m.sessions) {
        if (s.id == id) return s;
      }
    }
    return std::nullopt;
  }

  // The viewer count of session `id` on its machine `d` (9999 when it
  // does not list it).
  std::uint64_t viewers(e2e::TestDaemon& d, const std::string& id) {
    auto s = local_session(d, id);
    return s ? static_cast<std::uint64_t>(s->viewers) : 9999;
  }

  e2e::TestNetwork net_;
};

TEST_F(RemoteAttachE2E, TerminalAttachReplaysRelaysAndEndsWithTheSession) {
  std::string id = start(studio(), "laptop", "claude-code", {"3"});
  ASSERT_FALSE(id.empty());
  // The question is in the scrollback before anyone attaches.
  ASSERT_TRUE(eventually([&] {
    auto peek = laptop().home.run({"agent", "peek", id});
    return peek.out.find("Do you want to proceed?") != std::string::npos;
  }));

  e2e::PtyRun run(studio().home, {"agent", "attach", "laptop/" + id});
  termios before{};
  ASSERT_EQ(::tcgetattr(run.master, &before), 0);
  ASSERT_TRUE(run.read_until("Do you want to proceed?\r\n")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("hello from "));
  termios raw{};
  ASSERT_EQ(::tcgetattr(run.master, &raw), 0);
  EXPECT_EQ(raw.c_lflag & ECHO, 0u);
  // The laptop counts the studio's viewer.
  EXPECT_TRUE(eventually([&] { return viewers(laptop(), id) == 1; }));

  run.type("2\r");
  EXPECT_TRUE(run.read_until("[session ended with exit code 3]\r\n")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("answer=2\r\n"));
  EXPECT_EQ(run.wait(), 0);
  termios after{};
  ASSERT_EQ(::tcgetattr(run.master, &after), 0);
  EXPECT_TRUE(e2e::same_mode(before, after));
  EXPECT_TRUE(eventually([&] { return viewers(laptop(), id) == 0; }));
}

TEST_F(RemoteAttachE2E, TerminalAttachResizesTheRemoteSessionAndDetaches) {
  std::string id = start(studio(), "laptop", "opencode");
  ASSERT_FALSE(id.empty());
  // Found by its id prefix among the sessions of every member.
  ASSERT_TRUE(eventually([&] {
    auto r = studio().home.run({"agents"});
    return r.out.find("laptop/" + id) != std::string::npos;
  }));
  e2e::PtyRun run(studio().home, {"agent", "attach", id.substr(0, 5)});
  // The client's terminal size reaches the session on the laptop at attachment.
  ASSERT_TRUE(run.read_until("40 100\r\n")) << run.out;
  run.resize(30, 70);
  EXPECT_TRUE(run.read_until("30 70\r\n")) << run.out;
  EXPECT_EQ(viewers(laptop(), id), 1u);
  run.type("\x1d");
  EXPECT_TRUE(run.read_until(detached_line(id))) << run.out;
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(eventually([&] { return viewers(laptop(), id) == 0; }));
  EXPECT_EQ(local_session(laptop(), id)->status, SessionStatus(SessionRunning{}));

  // Attached again: the scrollback shows what happened.
  e2e::PtyRun again(studio().home, {"agent", "attach", "laptop/" + id});
  EXPECT_TRUE(again.read_until("36 120\r\n40 100\r\n30 70\r\n")) << again.out;
}

// The numbers of the "line N" lines in `out`, in order.
std::vector<int> line_numbers(const std::string& out) {
  std::vector<int> numbers;
  std::regex line("line (\\d+)\r\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoi((*it)[1]));
  }
  return numbers;
}

TEST_F(RemoteAttachE2E, TerminalAttachMidwayShowsEveryLineOnceAndTheExit) {
  std::string id = start(studio(), "laptop", "codex");
  ASSERT_FALSE(id.empty());
  // Part-way through the counting: the replay holds the lines so far, the
  // live output the rest, and no line is missing or shown twice.
  ASSERT_TRUE(eventually([&] {
    auto peek = laptop().home.run({"agent", "peek", id});
    return peek.out.find("line 20") != std::string::npos;
  }));
  e2e::PtyRun run(studio().home, {"agent", "attach", "laptop/" + id});
  ASSERT_TRUE(run.read_until("counted\r\n", 30s)) << run.out;
  std::vector<int> numbers = line_numbers(run.out);
  ASSERT_EQ(numbers.size(), 300u) << run.out;
  for (int i = 0; i < 300; ++i) ASSERT_EQ(numbers[i], i);
  run.type("done\r");
  EXPECT_TRUE(run.read_until("[session ended with exit code 5]\r\n")) << run.out;
  EXPECT_EQ(run.wait(), 0);
}

TEST_F(RemoteAttachE2E, StartOnAnotherMachineAttachesUnlessDetached) {
  e2e::PtyRun run(studio().home, {"agent", "start", "claude-code", "--on", "laptop", "--cwd",
                                  laptop().home.root().string(), "--", "0"});
  ASSERT_TRUE(run.read_until("detach with Ctrl-]\r\n")) << run.out;
  EXPECT_THAT(run.out, HasSubstr(" on laptop"));
  ASSERT_TRUE(run.read_until("Do you want to proceed?\r\n")) << run.out;
  run.type("y\r");
  EXPECT_TRUE(run.read_until("[session ended with exit code 0]\r\n")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("answer=y\r\n"));
  EXPECT_EQ(run.wait(), 0);
}

// ---- the attach WebSocket of a session of another machine ----

TEST_F(RemoteAttachE2E, WebSocketAttachReplaysThenRelaysWithoutGapOrOverlap) {
  std::string id = start(studio(), "laptop", "codex");
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(400ms);  // the counter is part-way through
  e2e::WsClient ws(studio().home.control_port, "/v1/agents/laptop/" + id + "/attach?cols=100&rows=30", studio().token);
  ASSERT_EQ(ws.status(), 101) << ws.reply();

  std::string out;
  ASSERT_TRUE(eventually([&] {
    std::optional<std::string> exit;
    out += collect_output(ws, exit, 300ms);
    return out.find("counted") != std::string::npos;
  }));
  std::vector<int> numbers = line_numbers(out);
  ASSERT_EQ(numbers.size(), 300u) << out;
  for (int i = 0; i < 300; ++i) ASSERT_EQ(numbers[i], i);
  EXPECT_EQ(viewers(laptop(), id), 1u);
  // A peek from the studio meanwhile leaves the count alone.
  auto peek = studio().call("GET", "/v1/agents/laptop/" + id + "/peek");
  EXPECT_THAT(peek.body, HasSubstr("counted"));
  EXPECT_EQ(viewers(laptop(), id), 1u);

  // A malformed message changes nothing; input does, and the exit ends it.
  ws.send_binary(std::string("\x02\x00\x50", 3));
  ws.send_binary("\x01go\r");
  std::optional<std::string> exit;
  std::string rest = collect_output(ws, exit, 10s);
  EXPECT_THAT(rest, HasSubstr("go"));
  EXPECT_EQ(exit, "5");
  auto close = ws.read(5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, e2e::WsClient::Close);
  ws.send_close();

  // An exited session gives the scrollback, the exit and the close at once.
  e2e::WsClient late(studio().home.control_port, "/v1/agents/laptop/" + id + "/attach", studio().token);
  ASSERT_EQ(late.status(), 101);
  std::optional<std::string> late_exit;
  std::string replay = collect_output(late, late_exit, 5s);
  EXPECT_THAT(replay, StartsWith("line 0\r\nline 1\r\n"));
  EXPECT_THAT(replay, HasSubstr("counted\r\ngo\r\n"));
  EXPECT_EQ(late_exit, "5");
  auto late_close = late.read(5s);
  ASSERT_TRUE(late_close);
  EXPECT_EQ(late_close->opcode, e2e::WsClient::Close);
}

TEST_F(RemoteAttachE2E, RefusalsOfTheOtherMachineAreHttpErrors) {
  std::string id = start(studio(), "laptop", "opencode");
  ASSERT_FALSE(id.empty());
  auto attach = [&](const std::string& session) {
    auto ws = std::make_unique<e2e::WsClient>(studio().home.control_port, "/v1/agents/laptop/" + session + "/attach",
                                              studio().token);
    return std::make_pair(ws->status(), ws->reply_body());
  };
  EXPECT_EQ(attach("ffffffff"), std::make_pair(400, std::string(R"({"error":"no session 'ffffffff'"})")));

  auto off = laptop().home.run({"config", "set", "allow-remote-agents", "false"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(attach(id), std::make_pair(400, std::string(R"x({"error":"laptop does not accept agent sessions from )x"
                                                        R"x(other machines (enable it in Tervik settings)"})x")));
  auto cli = studio().home.run({"agent", "attach", "laptop/" + id});
  EXPECT_EQ(cli.status, 1);
  EXPECT_THAT(cli.err, StartsWith("error: attaching to the session: "));
  EXPECT_EQ(viewers(laptop(), id), 0u);
}

// Puts its terminal in raw mode, says so, and never reads.
constexpr const char* MUTE = R"(#!/bin/sh
stty raw -echo
echo ready
exec sleep 600
)";

// Studio and laptop again, the laptop's claude-code being MUTE and its codex
// the COUNTER.
class RemoteInputE2E : public ::testing::Test {
 protected:
  RemoteInputE2E() : net_({"studio", "laptop"}) {}

  void SetUp() override {
    for (std::size_t i = 0; i < net_.size(); ++i) {
      auto& home = net_[i].home;
      testing::FakeAgents agents(home.root() / "agents");
      agents.add("claude-code", "mute", MUTE);
      agents.add("codex", "counter", COUNTER);
      agents.write_config(home.data(), R"(,"gossip_interval_secs":1,"allow_remote_agents":true)");
      home.env["SHELL"] = "/bin/sh";
    }
    ASSERT_NO_FATAL_FAILURE(net_.start_all());
  }

  e2e::TestDaemon& studio() { return net_[0]; }
  e2e::TestDaemon& laptop() { return net_[1]; }

  // Starts `adapter` on the laptop from the studio; the new session's id.
  std::string start_on_laptop(const std::string& adapter) {
    auto r = studio().call(
        "POST", "/v1/agents",
        R"({"machine":"laptop","adapter":")" + adapter + R"(","cwd":")" + laptop().home.root().string() + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::smatch m;
    if (!std::regex_search(r.body, m, std::regex(R"re("id":"([0-9a-f]{8})")re"))) return "";
    return m[1];
  }

  e2e::TestNetwork net_;
};

// Keystrokes from another machine into a session that reads none of them
// wait in that session's writer, not on threads of the machine that runs
// it: its blocking work (a peek) still answers at once.
TEST_F(RemoteInputE2E, InputThatASessionNeverReadsHoldsNoThreadOfItsMachine) {
  std::string mute = start_on_laptop("claude-code");
  std::string counter = start_on_laptop("codex");
  ASSERT_FALSE(mute.empty());
  ASSERT_FALSE(counter.empty());
  auto peek = [&](const std::string& id) { return laptop().call("GET", "/v1/agents/self/" + id + "/peek"); };
  ASSERT_TRUE(eventually([&] { return peek(mute).body.find("ready") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return peek(counter).body.find("counted") != std::string::npos; }));

  constexpr int INPUTS = 40;  // more than a daemon's blocking threads, less than the writer's queue holds
  const std::string input = R"({"text":")" + std::string(20 * 1024, 'x') + R"("})";
  std::atomic<int> answered{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < INPUTS; ++i) {
    senders.emplace_back([&] {
      studio().call("POST", "/v1/agents/laptop/" + mute + "/input", input);
      ++answered;
    });
  }
  std::this_thread::sleep_for(2s);

  auto begun = std::chrono::steady_clock::now();
  auto counted = peek(counter);
  EXPECT_EQ(counted.status, 200) << counted.body;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 8s);
  EXPECT_THAT(counted.body, HasSubstr("counted"));

  // Stopping the session ends every input still waiting.
  auto stop = laptop().call("POST", "/v1/agents/self/" + mute + "/stop", "{}");
  EXPECT_EQ(stop.status, 200) << stop.body;
  EXPECT_TRUE(eventually([&] { return answered == INPUTS; }, 30s)) << answered;
  for (auto& t : senders) t.join();
}

TEST_F(RemoteAttachE2E, ViewersThatComeAndGoLeaveNothingOpen) {
  // An idle session: after each detach nothing of the attachment may stay on
  // either machine, or the connection runs out of streams.
  std::string id = start(studio(), "laptop", "opencode");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return viewers(laptop(), id) == 0 && local_session(laptop(), id).has_value(); }));
  std::string target = "/v1/agents/laptop/" + id + "/attach";
  for (int i = 0; i < 150; ++i) {
    e2e::WsClient ws(studio().home.control_port, target, studio().token);
    ASSERT_EQ(ws.status(), 101) << i << ": " << ws.reply();
    auto replay = ws.read(10s);
    ASSERT_TRUE(replay) << i;
    ws.send_binary("\x03");
    bool closed = false;
    for (int j = 0; j < 100 && !closed; ++j) {
      auto f = ws.read(100ms);
      closed = (f && f->opcode == e2e::WsClient::Close) || ws.ended();
    }
    ASSERT_TRUE(closed) << i;
    ws.send_close();
  }
  EXPECT_TRUE(eventually([&] { return viewers(laptop(), id) == 0; }));
  // Still reachable: a request and one more attachment go through.
  auto sent = studio().home.run({"agent", "send", "laptop/" + id, "still here"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  e2e::WsClient last(studio().home.control_port, target + "?cols=77&rows=22", studio().token);
  ASSERT_EQ(last.status(), 101);
  std::optional<std::string> exit;
  std::string out;
  EXPECT_TRUE(eventually(
      [&] {
        out += collect_output(last, exit, 200ms);
        return out.find("22 77") != std::string::npos;
      },
      10s))
      << out;
}

TEST_F(RemoteAttachE2E, AStalledViewerNeverHoldsBackTheSessionOrOtherViewers) {
  std::string id = start(studio(), "laptop", "antigravity");
  ASSERT_FALSE(id.empty());
  std::string target = "/v1/agents/laptop/" + id + "/attach";
  // Both viewers cross the same connection between the two daemons; the
  // stalled one never reads until the end.
  e2e::WsClient stalled(studio().home.control_port, target, studio().token);
  ASSERT_EQ(stalled.status(), 101) << stalled.reply();
  e2e::WsClient live(studio().home.control_port, target, studio().token);
  ASSERT_EQ(live.status(), 101) << live.reply();
  ASSERT_TRUE(eventually([&] { return viewers(laptop(), id) == 2; }));

  live.send_binary("\x01go\r");
  // The live viewer keeps up with the flood (it may skip what the session
  // outran it by, but it sees the end) while the other takes nothing.
  std::string tail;
  std::size_t live_bytes = 0;
  std::optional<std::string> exit;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (tail.find("flood-done") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto f = live.read(1s);
    if (!f) {
      ASSERT_FALSE(live.ended());
      continue;
    }
    if (f->opcode != e2e::WsClient::Binary || f->payload.empty() || f->payload[0] != 1) continue;
    live_bytes += f->payload.size() - 1;
    tail = tail.substr(tail.size() > 64 ? tail.size() - 64 : 0) + f->payload.substr(1);
  }
  ASSERT_NE(tail.find("flood-done"), std::string::npos) << live_bytes << " bytes seen";
  // Other requests to the laptop go through meanwhile.
  auto sent = studio().home.run({"agent", "send", "laptop/" + id, "q"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  std::string rest = collect_output(live, exit, 20s);
  EXPECT_EQ(exit, "7") << rest;

  // The stalled viewer lost output rather than holding anything up, and
  // still learns how the session ended.
  std::optional<std::string> stalled_exit;
  std::size_t stalled_bytes = 0;
  deadline = std::chrono::steady_clock::now() + 60s;
  while (!stalled_exit && std::chrono::steady_clock::now() < deadline) {
    auto f = stalled.read(1s);
    if (!f) {
      if (stalled.ended()) break;
      continue;
    }
    if (f->opcode != e2e::WsClient::Binary || f->payload.empty()) continue;
    if (f->payload[0] == 1) stalled_bytes += f->payload.size() - 1;
    if (f->payload[0] == 2) stalled_exit = f->payload.substr(1);
  }
  EXPECT_EQ(stalled_exit, "7");
  EXPECT_LT(stalled_bytes, FLOOD_BYTES);
  EXPECT_TRUE(eventually([&] { return viewers(laptop(), id) == 0; }));
}

TEST_F(RemoteAttachE2E, ATerminalThatStallsPastTheIdleLimitStaysAttached) {
  std::string id = start(studio(), "laptop", "antigravity");
  ASSERT_FALSE(id.empty());
  e2e::PtyRun run(studio().home, {"agent", "attach", "laptop/" + id});
  ASSERT_TRUE(eventually([&] { return viewers(laptop(), id) == 1; }));
  // The flood starts, and the terminal takes none of it for longer than
  // the daemon's WebSocket idle limit (60 s).
  run.type("go\r");
  std::this_thread::sleep_for(90s);
  // Still attached: the end of the flood comes through, then the exit.
  EXPECT_TRUE(run.read_until("flood-done\r\n", 120s)) << run.out.size() << " bytes";
  EXPECT_EQ(run.out.find("[detached"), std::string::npos);
  EXPECT_EQ(viewers(laptop(), id), 1u);
  run.type("q\r");
  EXPECT_TRUE(run.read_until("[session ended with exit code 7]\r\n", 30s))
      << run.out.substr(run.out.size() > 200 ? run.out.size() - 200 : 0);
  EXPECT_LT(run.out.size(), FLOOD_BYTES);
  EXPECT_EQ(run.wait(), 0);
}

// ---- the ends of an attachment ----

TEST_F(RemoteAttachE2E, RemovingAMemberCutsItsAttachedViewersAtOnce) {
  std::string on_studio = start(laptop(), "studio", "opencode");
  std::string on_laptop = start(studio(), "laptop", "opencode");
  ASSERT_FALSE(on_studio.empty());
  ASSERT_FALSE(on_laptop.empty());
  // The laptop watches a session of the studio, the studio one of the laptop.
  e2e::PtyRun laptop_viewer(laptop().home, {"agent", "attach", "studio/" + on_studio});
  e2e::PtyRun studio_viewer(studio().home, {"agent", "attach", "laptop/" + on_laptop});
  ASSERT_TRUE(laptop_viewer.read_until("40 100\r\n")) << laptop_viewer.out;
  ASSERT_TRUE(studio_viewer.read_until("40 100\r\n")) << studio_viewer.out;
  ASSERT_EQ(viewers(studio(), on_studio), 1u);
  ASSERT_EQ(viewers(laptop(), on_laptop), 1u);

  auto removed = studio().home.run({"remove", "laptop"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // Both attachments end at once (long before any idle time-out): each
  // client prints its closing line, restores its terminal and exits.
  auto cut = std::chrono::steady_clock::now();
  EXPECT_TRUE(laptop_viewer.read_until(detached_line(on_studio), 10s)) << laptop_viewer.out;
  EXPECT_TRUE(studio_viewer.read_until(detached_line(on_laptop), 10s)) << studio_viewer.out;
  EXPECT_LT(std::chrono::steady_clock::now() - cut, 10s);
  EXPECT_EQ(laptop_viewer.wait(), 0);
  EXPECT_EQ(studio_viewer.wait(), 0);
  // Neither machine keeps a viewer of the other, and both sessions run on.
  EXPECT_TRUE(eventually([&] { return viewers(studio(), on_studio) == 0; }, 10s));
  EXPECT_TRUE(eventually([&] { return viewers(laptop(), on_laptop) == 0; }, 10s));
  EXPECT_EQ(local_session(studio(), on_studio)->status, SessionStatus(SessionRunning{}));
  // The removed machine cannot attach again.
  auto again = laptop().home.run({"agent", "attach", "studio/" + on_studio});
  EXPECT_EQ(again.status, 1);
}

TEST_F(RemoteAttachE2E, AStoppingDaemonEndsTheAttachmentsThroughIt) {
  std::string id = start(studio(), "laptop", "opencode");
  ASSERT_FALSE(id.empty());
  {
    // The viewer's own daemon stops: it does so within its limit, and the
    // client ends with its closing line.
    e2e::PtyRun viewer(studio().home, {"agent", "attach", "laptop/" + id});
    ASSERT_TRUE(viewer.read_until("40 100\r\n")) << viewer.out;
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(studio().stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    EXPECT_TRUE(viewer.read_until(detached_line(id), 10s)) << viewer.out;
    EXPECT_EQ(viewer.wait(), 0);
    EXPECT_TRUE(eventually([&] { return viewers(laptop(), id) == 0; }, 10s));
  }
  ASSERT_NO_FATAL_FAILURE(studio().start());
  {
    // The session's daemon stops: the viewer on the other machine ends too.
    ASSERT_TRUE(eventually([&] {
      auto r = studio().call("GET", "/v1/agents/laptop/" + id + "/peek");
      return r.status == 200;
    }));
    e2e::PtyRun viewer(studio().home, {"agent", "attach", "laptop/" + id});
    ASSERT_TRUE(viewer.read_until("40 100\r\n")) << viewer.out;
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(laptop().stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    // Its sessions end with it; whether the exit or the end of the
    // connection comes first, the client closes.
    EXPECT_TRUE(viewer.read_until("]\r\n", 10s)) << viewer.out;
    EXPECT_TRUE(viewer.out.find(detached_line(id)) != std::string::npos ||
                viewer.out.find("[session ended") != std::string::npos)
        << viewer.out;
    EXPECT_EQ(viewer.wait(), 0);
  }
}

}  // namespace
}  // namespace tervik
