// Agent sessions end to end: a real daemon runs fake agent programs (small
// sh scripts) in its sessions; the real command line starts, lists, peeks,
// answers, stops and attaches to them, and a raw WebSocket client drives the
// attach route.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/agents/views.hpp"
#include "core/util/json.hpp"
#include "e2e/harness.hpp"
#include "e2e/pty_run.hpp"
#include "e2e/ws_client.hpp"
#include "tests/cli/fake_daemon.hpp"
#include "tests/support/fake_agents.hpp"

using tervik::agents::AgentsView;
using tervik::agents::SessionExited;
using tervik::agents::SessionInfo;
using tervik::agents::SessionPeek;
using tervik::agents::SessionRunning;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::collect_output;
using e2e::eventually;
using e2e::PtyRun;
using e2e::same_mode;
using tervik::agents::AgentsView;
using tervik::agents::SessionExited;
using tervik::agents::SessionInfo;
using tervik::agents::SessionPeek;
using tervik::agents::SessionRunning;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Asks the question that claude-code's attention patterns recognise, reads
// the answer and exits with the code given as its first argument.
constexpr const char* ASKER = R"(#!/bin/sh
echo "hello from the fake agent $1"
printf 'Do you want to proceed?\n\342\235\257 1. Yes\n2. No\nEsc to cancel\n'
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
// a minute.
constexpr const char* SIZER = R"(#!/bin/sh
trap 'stty size' WINCH
stty size
n=0
while [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
)";

class AgentsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tervik::testing::FakeAgents fake_agents(home_.root() / "agents");
    fake_agents.add("claude-code", "asker", ASKER);
    fake_agents.add("codex", "counter", COUNTER);
    fake_agents.add("opencode", "sizer", SIZER);
    fake_agents.write_config(home_.data(), extra_config());
    home_.env["SHELL"] = "/bin/sh";
    home_.env["TERVIK_LOG"] = "debug";  // request lines are logged: the token must not be
    daemon_.emplace(home_.spawn({"daemon"}));
    auto info = home_.wait_for_file("control.json");
    ASSERT_TRUE(info) << daemon_->err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*info, m, std::regex(R"re("token": "([0-9a-f]+)")re")));
    token_ = m[1];
  }

  // More members of config.json, each with a leading comma.
  virtual std::string extra_config() const { return ""; }

  void TearDown() override {
    if (daemon_) home_.run({"stop"});
  }

  // `tervik agent start ADAPTER --detach ...`; the new session's id.
  std::string start(const std::string& adapter, std::vector<std::string> args = {}) {
    std::vector<std::string> cmd = {"agent", "start", adapter, "--detach", "--cwd", home_.root().string()};
    if (!args.empty()) {
      cmd.push_back("--");
      cmd.insert(cmd.end(), args.begin(), args.end());
    }
    auto r = home_.run(cmd);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    std::regex re("attach with: tervik agent attach e2e/([0-9a-f]{8})\n$");
    if (!std::regex_search(r.out, m, re)) {
      ADD_FAILURE() << r.out << r.err;
      return "";
    }
    return m[1];
  }

  AgentsView agents() {
    auto r = home_.run({"--json", "agents"});
    EXPECT_EQ(r.status, 0) << r.err;
    return tervik::json::from_json<AgentsView>(r.out);
  }

  std::optional<SessionInfo> session(const std::string& id) {
    for (const auto& m : agents().machines) {
      for (const auto& s : m.sessions) {
        if (s.id == id) return s;
      }
    }
    return std::nullopt;
  }

  bool exited(const std::string& id) {
    auto s = session(id);
    return s && std::holds_alternative<SessionExited>(s->status);
  }

  std::string attach_target(const std::string& id, const std::string& query = "") {
    return "/v1/agents/me/" + id + "/attach" + query;
  }

  e2e::Home home_;
  std::optional<e2e::Process> daemon_;
  std::string token_;
};

TEST_F(AgentsE2E, StartListPeekAnswerAndExit) {
  std::string id = start("claude-code", {"7"});
  ASSERT_FALSE(id.empty());

  AgentsView view = agents();
  ASSERT_EQ(view.machines.size(), 1u);
  const auto& me = view.machines[0];
  EXPECT_TRUE(me.machine.is_self);
  EXPECT_EQ(me.machine.name, "e2e");
  ASSERT_EQ(me.sessions.size(), 1u);
  EXPECT_EQ(me.sessions[0].id, id);
  EXPECT_EQ(me.sessions[0].adapter, "claude-code");
  EXPECT_EQ(me.sessions[0].status, tervik::agents::SessionStatus(SessionRunning{}));
  EXPECT_EQ(me.sessions[0].started_by, me.machine.id);
  bool asker_installed = false;
  for (const auto& a : me.adapters) {
    if (a.id == "claude-code") asker_installed = a.installed && a.runtimes == std::vector<std::string>{"native"};
  }
  EXPECT_TRUE(asker_installed);

  // The question shows as the session's attention once the agent is quiet.
  std::optional<tervik::agents::Attention> attention;
  EXPECT_TRUE(eventually([&] {
    auto s = session(id);
    attention = s ? s->attention : std::nullopt;
    return attention.has_value();
  }));
  ASSERT_TRUE(attention);
  EXPECT_EQ(attention->prompt, "Do you want to proceed?");
  ASSERT_EQ(attention->choices.size(), 2u);
  EXPECT_EQ(attention->choices[0].key, "1");
  EXPECT_EQ(attention->choices[0].label, "Yes");

  auto peek = home_.run({"agent", "peek", id.substr(0, 3)});
  EXPECT_EQ(peek.status, 0) << peek.err;
  EXPECT_THAT(peek.out, HasSubstr("hello from the fake agent 7\nDo you want to proceed?\n"));
  EXPECT_EQ(peek.out.find('\r'), std::string::npos);

  auto human = home_.run({"agents"});
  EXPECT_THAT(human.out, HasSubstr("  session  e2e/" + id + "  Claude Code · " + home_.root().filename().string() +
                                   "  " + home_.root().string() + "  [running, 0 viewer(s)]\n"));

  auto send = home_.run({"agent", "send", id, "1"});
  EXPECT_EQ(send.status, 0) << send.err;
  EXPECT_EQ(send.out, "");
  EXPECT_TRUE(eventually([&] { return exited(id); }));
  EXPECT_EQ(session(id)->status, tervik::agents::SessionStatus(SessionExited{7}));

  auto after = home_.run({"--json", "agent", "peek", "e2e/" + id});
  auto seen = tervik::json::from_json<SessionPeek>(after.out);
  EXPECT_THAT(seen.text, HasSubstr("answer=1\n"));
  EXPECT_TRUE(seen.exited);
  EXPECT_EQ(seen.exit_code, 7);
  EXPECT_THAT(home_.run({"agents"}).out, HasSubstr("[exited (7)]\n"));
}

TEST_F(AgentsE2E, StopEndsOneSessionAndLeavesTheOther) {
  std::string a = start("opencode");
  std::string b = start("opencode");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  auto r = home_.run({"agent", "stop", a});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stopped " + a + "\n");
  EXPECT_TRUE(eventually([&] { return exited(a); }));
  EXPECT_EQ(session(b)->status, tervik::agents::SessionStatus(SessionRunning{}));
  EXPECT_EQ(home_.run({"agent", "stop", "e2e/" + b}).out, "stopped " + b + "\n");
}

TEST_F(AgentsE2E, AStartRightAfterAStopRequestGoesToTheNextDaemon) {
  // The stop is asked for, and the start follows before the daemon has ended:
  // the stopping daemon refuses the session and the command hands it to a
  // new daemon once the old one is gone.
  auto stop = e2e::http(home_.control_port, "POST", "/v1/shutdown", token_, "{}");
  ASSERT_EQ(stop.status, 200);
  std::string id = start("opencode");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(daemon_->wait(10s)) << "the stopping daemon did not end";
  auto s = session(id);
  ASSERT_TRUE(s) << "the session went with the old daemon";
  EXPECT_EQ(s->status, tervik::agents::SessionStatus(SessionRunning{}));
  auto info = home_.wait_for_file("control.json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->find("\"pid\": " + std::to_string(daemon_->pid()) + ","), std::string::npos) << *info;
}

TEST_F(AgentsE2E, StartWithJsonPrintsTheReplyAndDoesNotAttach) {
  auto r = home_.run({"--json", "agent", "start", "opencode", "--cwd", home_.root().string()}, 10s);
  ASSERT_EQ(r.status, 0) << r.err;
  auto started = tervik::json::from_json<tervik::agents::StartedAgent>(r.out);
  EXPECT_THAT(r.out, StartsWith("{\n  \"machine\": {\n    \"id\": \""));
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(started.machine.slug, "e2e");
  EXPECT_EQ(started.session.adapter, "opencode");
  EXPECT_EQ(started.session.viewers, 0u);
  EXPECT_EQ(session(started.session.id)->viewers, 0u);
}

TEST_F(AgentsE2E, FailuresReachTheUser) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"agent", "send", "0000", "x"}, "error: no session '0000' (see `tervik agents`)\n"},
      {{"agent", "peek", "e2e/ffffffff"}, "error: no session 'ffffffff'\n"},
      {{"agent", "stop", "elsewhere/ffffffff"}, "error: no machine 'elsewhere' in the circle\n"},
      {{"agent", "start", "nope", "--detach"}, "error: unknown agent 'nope'\n"},
      {{"agent", "start", "claude-code", "--on", "studio", "--detach"}, "error: no machine 'studio' in the circle\n"},
      {{"agent", "attach", "e2e/ffffffff"},
       "error: attaching to the session: HTTP error: 400 Bad Request: no session 'ffffffff'\n"},
  };
  for (const auto& c : cases) {
    auto r = home_.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
}

TEST_F(AgentsE2E, RoutesRefuseMalformedRequests) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/agents", R"({"adapter":"codex","cols":70000})", 422, "Failed to deserialize the JSON body"},
      {"POST", "/v1/agents", R"({"adapter":"codex","args":null})", 422, "Failed to deserialize the JSON body"},
      {"POST", "/v1/agents", R"({"cwd":"/"})", 422, "missing field `adapter`"},
      {"POST", "/v1/agents", R"({"adapter":"codex","machine":"nowhere"})", 400,
       R"({"error":"no machine 'nowhere' in the circle"})"},
      {"GET", "/v1/agents/me/ffffffff/peek?bytes=-5", "", 400, "Failed to deserialize query string: "},
      {"GET", "/v1/agents/me/ffffffff/peek?bytes=abc", "", 400, "Failed to deserialize query string: "},
      {"GET", "/v1/agents/me/ffffffff/peek", "", 400, R"({"error":"no session 'ffffffff'"})"},
      {"POST", "/v1/agents/me/ffffffff/input", R"({"text":"x"})", 400, R"({"error":"no session 'ffffffff'"})"},
      {"POST", "/v1/agents/me/ffffffff/input", R"({"enter":true})", 422, "missing field `text`"},
      {"GET", "/v1/agents/me/ffffffff/attach", "", 400, "Connection header did not include 'upgrade'"},
  };
  for (const auto& c : cases) {
    auto r = e2e::http(home_.control_port, c.method, c.target, token_, c.body);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.reply)) << c.target << " " << c.body;
  }
  EXPECT_EQ(e2e::http(home_.control_port, "GET", "/v1/agents").status, 401);
}

TEST_F(AgentsE2E, InputRouteTypesTextAndEnter) {
  std::string id = start("claude-code", {"4"});
  ASSERT_FALSE(id.empty());
  auto r = e2e::http(home_.control_port, "POST", "/v1/agents/self/" + id + "/input", token_,
                     R"({"text":"two words","enter":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return exited(id); }));
  auto peek = e2e::http(home_.control_port, "GET", "/v1/agents/self/" + id + "/peek?bytes=%2B300", token_);
  EXPECT_THAT(peek.body, HasSubstr(R"(answer=two words\n","exited":true,"exit_code":4})"));
}

class AgentsDisabledE2E : public AgentsE2E {
 protected:
  std::string extra_config() const override { return R"(,"agents_enabled":false)"; }
};

TEST_F(AgentsDisabledE2E, ListHasNoEntryButThisMachineStillStartsSessions) {
  auto r = home_.run({"--json", "agents"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"machines\": []\n}\n");
  EXPECT_EQ(home_.run({"agents"}).out, "");
  std::string id = start("opencode");
  EXPECT_FALSE(id.empty());
  // Without a listing only machine/id finds it.
  EXPECT_EQ(home_.run({"agent", "stop", id}).err, "error: no session '" + id + "' (see `tervik agents`)\n");
  EXPECT_EQ(home_.run({"agent", "stop", "self/" + id}).out, "stopped " + id + "\n");
}

// ---- the attach WebSocket ----

TEST_F(AgentsE2E, AttachReplaysThenRelaysWithoutGapOrOverlap) {
  std::string id = start("codex");
  ASSERT_FALSE(id.empty());
  std::this_thread::sleep_for(400ms);  // the counter is part-way through
  e2e::WsClient ws(home_.control_port, attach_target(id, "?cols=100&rows=30"), token_);
  ASSERT_EQ(ws.status(), 101) << ws.reply();
  EXPECT_EQ(session(id)->viewers, 1u);

  std::string out;
  ASSERT_TRUE(eventually([&] {
    std::optional<std::string> exit;
    out += collect_output(ws, exit, 300ms);
    return out.find("counted") != std::string::npos;
  }));
  std::vector<int> numbers;
  std::regex line("line (\\d+)\r\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoi((*it)[1]));
  }
  ASSERT_EQ(numbers.size(), 300u) << out;
  for (int i = 0; i < 300; ++i) ASSERT_EQ(numbers[i], i);

  // A text frame and a malformed binary frame change nothing; input does.
  ws.send_text("\x01oops\r");
  ws.send_binary(std::string("\x02\x00\x50", 3));
  ws.send_binary("\x01go\r");
  std::optional<std::string> exit;
  std::string rest = collect_output(ws, exit);
  EXPECT_EQ(rest.find("oops"), std::string::npos);
  EXPECT_THAT(rest, HasSubstr("go"));
  EXPECT_EQ(exit, "5");
  auto close = ws.read(2s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, e2e::WsClient::Close);
  ws.send_close();

  // An exited session gives the scrollback, the exit and the close at once.
  e2e::WsClient late(home_.control_port, attach_target(id), token_);
  ASSERT_EQ(late.status(), 101);
  std::optional<std::string> late_exit;
  std::string replay = collect_output(late, late_exit, 3s);
  EXPECT_THAT(replay, StartsWith("line 0\r\nline 1\r\n"));
  EXPECT_THAT(replay, HasSubstr("counted\r\ngo\r\n"));
  EXPECT_EQ(late_exit, "5");
  auto late_close = late.read(2s);
  ASSERT_TRUE(late_close);
  EXPECT_EQ(late_close->opcode, e2e::WsClient::Close);
}

TEST_F(AgentsE2E, AttachResizesAndDetachLeavesTheSessionRunning) {
  std::string id = start("opencode");
  ASSERT_FALSE(id.empty());
  {
    // Without a size the session keeps its own: 36 rows, 120 columns.
    e2e::WsClient ws(home_.control_port, attach_target(id, "?cols=0&rows=40"), token_);
    ASSERT_EQ(ws.status(), 101);
    std::optional<std::string> exit;
    std::string out;
    EXPECT_TRUE(eventually([&] {
      out += collect_output(ws, exit, 200ms);
      return out.find("36 120") != std::string::npos;
    }));
    ws.send_binary(std::string("\x02\x00\x50\x00\x18", 5));  // 80 columns, 24 rows
    EXPECT_TRUE(eventually([&] {
      out += collect_output(ws, exit, 200ms);
      return out.find("24 80") != std::string::npos;
    })) << out;
    EXPECT_EQ(session(id)->viewers, 1u);
    ws.send_binary("\x03");
    EXPECT_TRUE(eventually([&] { return session(id)->viewers == 0; }));
    // The server closes the connection: a close frame, then the end.
    bool closed = false;
    EXPECT_TRUE(eventually([&] {
      auto f = ws.read(100ms);
      if (f && f->opcode == e2e::WsClient::Close && !closed) {
        closed = true;
        ws.send_close();
      }
      return closed && ws.ended();
    }));
  }
  {
    // The size of the query is applied; a dropped connection counts as a detach.
    e2e::WsClient ws(home_.control_port, attach_target(id, "?cols=90&rows=33"), token_);
    ASSERT_EQ(ws.status(), 101);
    std::optional<std::string> exit;
    std::string out;
    EXPECT_TRUE(eventually([&] {
      out += collect_output(ws, exit, 200ms);
      return out.find("33 90") != std::string::npos;
    }));
    ws.drop();
    EXPECT_TRUE(eventually([&] { return session(id)->viewers == 0; }));
  }
  EXPECT_EQ(session(id)->status, tervik::agents::SessionStatus(SessionRunning{}));
}

TEST_F(AgentsE2E, AttachRefusals) {
  std::string id = start("opencode");
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string target;
    std::string token;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {attach_target("ffffffff"), token_, 400, R"({"error":"no session 'ffffffff'"})"},
      {"/v1/agents/studio/" + id + "/attach", token_, 400, R"({"error":"no machine 'studio' in the circle"})"},
      {attach_target(id, "?cols=abc"), token_, 400, "Failed to deserialize query string: "},
      {attach_target(id, "?cols=-1"), token_, 400, "Failed to deserialize query string: "},
      {attach_target(id, "?cols=70000"), token_, 400, "Failed to deserialize query string: "},
      {attach_target(id, "?cols="), token_, 400, "Failed to deserialize query string: "},
      {attach_target(id), "", 401, R"({"error":"missing or invalid token"})"},
      {attach_target(id), "0123", 401, R"({"error":"missing or invalid token"})"},
  };
  for (const auto& c : cases) {
    e2e::WsClient ws(home_.control_port, c.target, c.token);
    EXPECT_EQ(ws.status(), c.status) << c.target;
    EXPECT_THAT(ws.reply_body(), HasSubstr(c.body)) << c.target;
  }
  // The token is also taken from the query, and never logged.
  e2e::WsClient ws(home_.control_port, attach_target(id, "?cols=80&rows=24&token=" + token_), "");
  EXPECT_EQ(ws.status(), 101);
  EXPECT_EQ(session(id)->viewers, 1u);
  EXPECT_TRUE(eventually([&] { return daemon_->out().find("/attach?cols=80&rows=24&token=") != std::string::npos; }))
      << daemon_->out();
  EXPECT_EQ(daemon_->out().find(token_), std::string::npos);
  EXPECT_EQ(daemon_->err().find(token_), std::string::npos);
}

// ---- the terminal attach client ----

TEST_F(AgentsE2E, TerminalAttachRunsUntilTheSessionEnds) {
  std::string id = start("claude-code", {"3"});
  ASSERT_FALSE(id.empty());
  PtyRun run(home_, {"agent", "attach", id.substr(0, 4)});
  termios before{};
  ASSERT_EQ(::tcgetattr(run.master, &before), 0);
  ASSERT_TRUE(run.read_until("Esc to cancel\r\n")) << run.out;
  termios raw{};
  ASSERT_EQ(::tcgetattr(run.master, &raw), 0);
  EXPECT_EQ(raw.c_lflag & ECHO, 0u);  // raw mode while attached
  EXPECT_EQ(session(id)->viewers, 1u);
  run.type("2\r");
  EXPECT_TRUE(run.read_until("[session ended with exit code 3]\r\n")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("answer=2\r\n"));
  EXPECT_EQ(run.wait(), 0);
  termios after{};
  ASSERT_EQ(::tcgetattr(run.master, &after), 0);
  EXPECT_TRUE(same_mode(before, after));
}

TEST_F(AgentsE2E, TerminalAttachDetachesWithCtrlBracket) {
  std::string id = start("opencode");
  ASSERT_FALSE(id.empty());
  PtyRun run(home_, {"agent", "attach", "e2e/" + id});
  termios before{};
  ASSERT_EQ(::tcgetattr(run.master, &before), 0);
  // The client's own terminal size reaches the session at attachment.
  ASSERT_TRUE(run.read_until("40 100\r\n")) << run.out;
  winsize smaller{30, 70, 0, 0};
  ::ioctl(run.master, TIOCSWINSZ, &smaller);
  EXPECT_TRUE(run.read_until("30 70\r\n")) << run.out;
  run.type("\x1d");
  EXPECT_TRUE(
      run.read_until("[detached — the session keeps running; reattach with `tervik agent attach " + id + "`]\r\n"))
      << run.out;
  EXPECT_EQ(run.wait(), 0);
  termios after{};
  ASSERT_EQ(::tcgetattr(run.master, &after), 0);
  EXPECT_TRUE(same_mode(before, after));
  EXPECT_TRUE(eventually([&] { return session(id)->viewers == 0; }));
  EXPECT_EQ(session(id)->status, tervik::agents::SessionStatus(SessionRunning{}));
}

TEST_F(AgentsE2E, TerminalAttachEndsAtTheEndOfInput) {
  std::string id = start("opencode");
  ASSERT_FALSE(id.empty());
  PtyRun run(home_, {"agent", "attach", id}, true);
  termios before{};
  ASSERT_EQ(::tcgetattr(run.master, &before), 0);
  EXPECT_TRUE(
      run.read_until("[detached — the session keeps running; reattach with `tervik agent attach " + id + "`]\r\n"))
      << run.out;
  EXPECT_EQ(run.wait(), 0);
  termios after{};
  ASSERT_EQ(::tcgetattr(run.master, &after), 0);
  EXPECT_TRUE(same_mode(before, after));
  EXPECT_EQ(session(id)->status, tervik::agents::SessionStatus(SessionRunning{}));
}

TEST_F(AgentsE2E, TerminalAttachWithoutATerminalFails) {
  std::string id = start("opencode");
  ASSERT_FALSE(id.empty());
  fs::path err = home_.root() / "no-tty.err";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // no controlling terminal
    int null = ::open("/dev/null", O_RDWR);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(e, 2);
    for (auto& [k, v] : home_.env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(TERVIK_BINARY, TERVIK_BINARY, "agent", "attach", id.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(e2e::slurp(err), StartsWith("error: enabling raw terminal mode: "));
  // The connection was made first and is gone again.
  EXPECT_TRUE(eventually([&] { return session(id)->viewers == 0; }));
}

TEST_F(AgentsE2E, StartAttachesUnlessDetached) {
  PtyRun run(home_, {"agent", "start", "claude-code", "--cwd", home_.root().string(), "--", "0"});
  ASSERT_TRUE(run.read_until("detach with Ctrl-]\r\n")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("started Claude Code · " + home_.root().filename().string() + " on e2e"));
  ASSERT_TRUE(run.read_until("Esc to cancel\r\n")) << run.out;
  run.type("y\r");
  EXPECT_TRUE(run.read_until("[session ended with exit code 0]\r\n")) << run.out;
  EXPECT_EQ(run.wait(), 0);
}

// A server that answers the WebSocket close but never ends the TCP
// connection (and one that closes first and then holds it): the attach
// client still restores the terminal, prints its closing line and exits.
TEST(TerminalAttachClient, EndsEvenWhenTheServerHoldsTheConnectionAfterTheClose) {
  struct Case {
    std::string messages, close, line;
  };
  const std::vector<Case> cases = {
      {R"(["0168690d0a","0230"])", "answer", "[session ended with exit code 0]\r\n"},
      {R"(["0168690d0a"])", "first",
       "[detached — the session keeps running; reattach with `tervik agent attach abcd`]\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.close);
    runner_test::FakeDaemon fake(
        {{"GET /v1/agents/m/abcd/attach?cols=100&rows=40",
          fmt::format(R"({{"websocket":{{"send_hex":{},"close":"{}"}}}})", c.messages, c.close)}});
    PtyRun run(fake.home, {"agent", "attach", "m/abcd"});
    termios before{};
    ASSERT_EQ(::tcgetattr(run.master, &before), 0);
    EXPECT_TRUE(run.read_until("hi\r\n")) << run.out;
    EXPECT_TRUE(run.read_until(c.line, 15s)) << run.out;
    EXPECT_EQ(run.wait(5s), 0);
    termios after{};
    ASSERT_EQ(::tcgetattr(run.master, &after), 0);
    EXPECT_TRUE(same_mode(before, after));
  }
}

}  // namespace
