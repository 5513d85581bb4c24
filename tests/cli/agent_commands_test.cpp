// The pure steps of the agent commands and the attach client: session
// references, request bodies and paths, the attach target, the detach key
// and the closing lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/agent_commands.hpp"
#include "cli/attach.hpp"
#include "core/util/json.hpp"

using tervik::agents::AgentsView;
using tervik::agents::MachineAgents;
using tervik::agents::SessionInfo;

namespace tervik::cli {
namespace {

// Goes through the JSON reader because the id is written as hex text: 64 copies of one hex digit
// spell 32 equal bytes. The fill therefore has to be a hex digit.
MachineId machine_id(char fill) { return json::from_json<MachineId>("\"" + std::string(64, fill) + "\""); }

// Sets only the machine and session ids, which is what the prefix lookup is tested on; the other
// fields keep their defaults.
AgentsView listing(std::vector<std::pair<char, std::vector<std::string>>> machines) {
  AgentsView view;
  for (auto& [fill, ids] : machines) {
    MachineAgents m;
    m.machine.id = machine_id(fill);
    for (auto& id : ids) {
      SessionInfo s;
      s.id = id;
      m.sessions.push_back(s);
    }
    view.machines.push_back(m);
  }
  return view;
}

TEST(SessionRefTest, SplitsAtTheFirstSlash) {
  struct Case {
    std::string text;
    std::optional<SessionRef> ref;
  };
  // A missing slash gives no reference at all, while an empty side is kept as an empty string:
  // "studio/" has a machine and no id. Later slashes belong to the id, so "m/a/b" asks for session
  // "a/b" on "m".
  const std::vector<Case> cases = {
      {"studio/0badf00d", SessionRef{"studio", "0badf00d"}},
      {"studio/", SessionRef{"studio", ""}},
      {"/0badf00d", SessionRef{"", "0badf00d"}},
      {"m/a/b", SessionRef{"m", "a/b"}},
      {"0badf00d", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_session_ref(c.text), c.ref) << c.text;
}

TEST(SessionRefTest, PrefixMatchesExactlyOneSessionOfTheWholeListing) {
  auto view = listing({{'a', {"0badf00d", "12345678"}}, {'b', {"12399999", "cafe0000"}}});
  // The reference carries the machine's full 64-digit id, so the result stays unambiguous whatever
  // the machines are called.
  EXPECT_EQ(find_session_by_prefix(view, "0b"), (SessionRef{std::string(64, 'a'), "0badf00d"}));
  EXPECT_EQ(find_session_by_prefix(view, "caf"), (SessionRef{std::string(64, 'b'), "cafe0000"}));
  // Gives an empty string when nothing is thrown, which equals none of the expected messages.
  auto message = [&](std::string_view prefix) {
    try {
      find_session_by_prefix(view, prefix);
    } catch (const Error& e) {
      return e.text();
    }
    return std::string();
  };
  // One match is on each machine, 12345678 and 12399999, so matches are counted over the whole
  // listing and not per machine.
  EXPECT_EQ(message("123"), "'123' matches several sessions; use machine/id");
  EXPECT_EQ(message(""), "'' matches several sessions; use machine/id");
  EXPECT_EQ(message("ff"), "no session 'ff' (see `tervik agents`)");
  // The same id on two machines is ambiguous, an exact match included.
  auto twice = listing({{'a', {"0badf00d"}}, {'b', {"0badf00d"}}});
  EXPECT_THROW(find_session_by_prefix(twice, "0badf00d"), Error);
  // An empty text resolves when there is exactly one session.
  auto one = listing({{'a', {}}, {'b', {"0badf00d"}}});
  EXPECT_EQ(find_session_by_prefix(one, "").id, "0badf00d");
}

TEST(AgentRequestsTest, PathsAndBodies) {
  // The slash inside the id becomes %2F; left as it is, it would split the id into two path
  // segments.
  EXPECT_EQ(session_route({"my mac", "a/b"}, "input"), "/v1/agents/my%20mac/a%2Fb/input");
  // Empty parts are not refused here. They leave empty segments, which gives the three slashes in
  // a row.
  EXPECT_EQ(session_route({"", ""}, "stop"), "/v1/agents///stop");

  AgentCommand::Start start;
  start.adapter = "claude-code";
  // Options that were not given are sent as null and not left out, and the order of the keys is
  // fixed, since the whole text is compared.
  EXPECT_EQ(
      start_request_body(start, 120, 36),
      R"({"machine":null,"adapter":"claude-code","runtime":null,"cwd":null,"args":[],"prompt":null,"cols":120,"rows":36})");
  start.on = "studio";
  start.cwd = "~/code/app";
  start.runtime = "container";
  start.prompt = "fix \"it\"";
  start.args = {"--model", "x y"};
  // A width of 0 goes out unchanged; no default replaces it at this step.
  EXPECT_EQ(
      start_request_body(start, 0, 7),
      R"({"machine":"studio","adapter":"claude-code","runtime":"container","cwd":"~/code/app","args":["--model","x y"],"prompt":"fix \"it\"","cols":0,"rows":7})");

  AgentCommand::Send send;
  // Without words or flags the request is an empty text followed by Enter, so the command can be
  // used just to confirm. Several words are joined by single spaces, and no_enter is inverted into
  // the enter field.
  EXPECT_EQ(input_request_body(send), R"({"text":"","enter":true})");
  send.text = {"hello", "world"};
  send.no_enter = true;
  EXPECT_EQ(input_request_body(send), R"({"text":"hello world","enter":false})");
}

TEST(AttachClientTest, TargetCarriesSizeButNoToken) {
  EXPECT_EQ(attach_target("my mac", "a/b", {80, 24}), "/v1/agents/my%20mac/a%2Fb/attach?cols=80&rows=24");
  // A TerminalSize that was never set stands for 120 by 36.
  EXPECT_EQ(attach_target("self", "0badf00d", TerminalSize{}), "/v1/agents/self/0badf00d/attach?cols=120&rows=36");
}

TEST(AttachClientTest, DetachKeySplitsAChunk) {
  struct Case {
    std::string chunk;
    std::string send;
    bool detach;
  };
  // The literal before "def" is split on purpose: a hex escape takes every hex digit after it, so
  // "\x1ddef" would be read as one character that is out of range.
  const std::vector<Case> cases = {
      {"abc", "abc", false},
      {"\x1d", "", true},
      {"abc\x1d"
       "def",
       "abc", true},
      {"\x1d"
       "a\x1d",
       "", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto split = split_at_detach_key(c.chunk);
    // Only what precedes the first detach key is sent; the key and everything after it in the
    // chunk are dropped, a second key included.
    EXPECT_EQ(split.send, c.send) << c.chunk;
    EXPECT_EQ(split.detach, c.detach) << c.chunk;
  }
}

TEST(AttachClientTest, ClosingLines) {
  // A default outcome has neither an end nor a lost connection, and that is what a deliberate
  // detach looks like.
  EXPECT_EQ(attach_closing_line({}, "0badf00d"),
            "\r\n[detached — the session keeps running; reattach with `tervik agent attach 0badf00d`]\n");
  EXPECT_EQ(attach_closing_line({true, std::nullopt}, "x"), "\r\n[session ended]\n");
  EXPECT_EQ(attach_closing_line({true, 0}, "x"), "\r\n[session ended with exit code 0]\n");
  EXPECT_EQ(attach_closing_line({true, -1}, "x"), "\r\n[session ended with exit code -1]\n");
}

TEST(AttachClientTest, ALostConnectionIsNotADetach) {
  EXPECT_EQ(attach_closing_line({false, std::nullopt, true}, "0badf00d"), "\r\n[connection to the daemon lost]\n");
  // The session's exit is what the user learns, however the connection ended after it.
  EXPECT_EQ(attach_closing_line({true, 3, true}, "x"), "\r\n[session ended with exit code 3]\n");
}

}  // namespace
}  // namespace tervik::cli
