// The commands against a fake daemon: what each sends, what it prints for
// crafted replies, and how the daemon's failures reach the user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/records.hpp"
#include "core/util/json.hpp"
#include "core/util/json_error.hpp"
#include "tests/cli/fake_daemon.hpp"

namespace runner_test {
namespace {

using ::testing::HasSubstr;

// The words for this machine's screen in the desktop texts.
#if defined(__APPLE__)
const std::string THIS_SCREEN = "this Mac's screen";
#else
const std::string THIS_SCREEN = "this machine's screen";
#endif

// The ids are 64 characters long, and output shortens them: the status test expects `Laptop
// (aaaaaaaaaa)`, the first ten letters of this one. ID_A stands for the machine the command runs
// on, ID_B for another member of the circle.
const std::string ID_A(64, 'a');
const std::string ID_B(64, 'b');

// Builds one machine record for a crafted reply. Only `name` passes through the JSON writer, which
// adds the quotes and escapes control characters; `id` and `slug` go in as they are, so they must
// need no escaping. `extra` lands right after the last member, so a non-empty value has to begin
// with a comma. The machine is neither self nor online, which is why listings that show it print
// "offline".
std::string machine_json(const std::string& id, const std::string& name, const std::string& slug,
                         const std::string& extra = "") {
  // In a fmt pattern a doubled brace stands for a literal one, so the `{}}}` at the end is the
  // place for `extra` followed by the closing brace of the object.
  return fmt::format(
      R"({{"id":"{}","name":{},"slug":"{}","is_self":false,"is_controller":false,"online":false,"last_seen":null,)"
      R"("platform":null,"version":null,"connection":null,"latency_ms":null,"last_error":null{}}})",
      id, json::to_json_compact(json::Value(name)), slug, extra);
}

// `circle` is raw JSON, not a name: the default `null` makes the command print "Not in a circle
// yet.", and an object makes it list members. `unknown_key` belongs to no field of the client's
// record, which lets a test see that decoding drops it.
std::string status_view_json(const std::string& circle = "null") {
  return fmt::format(R"({{"version":"0.9.0","me":{},"addr":{{"id":"{}","addrs":[]}},"circle":{},)"
                     R"("rendezvous_url":"https://rendezvous.example/","workshop_dir":"/w","proxy_port":0,)"
                     R"("allow_remote_agents":true,"relay_url":null,"models_port":0,"update":null,"unknown_key":1}})",
                     machine_json(ID_A, "Laptop", "laptop", ""), ID_A, circle);
}

TEST(StatusCommand, HumanAndBothJsonPlacements) {
  // A listed reply that is not wrapped in `in_turn` is given every time its route is asked. One
  // entry therefore serves the probe and the status request of all three runs below.
  FakeDaemon fake({{"GET /v1/status", ok(status_view_json())}});
  auto human = fake.home.run({"status"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.err, "");
  EXPECT_EQ(human.out,
            "Laptop  (aaaaaaaaaa)  tervik 0.9.0\n\nNot in a circle yet.\n"
            "  • To add another Mac:   run `tervik pair` there, then `tervik add <code>` here.\n"
            "  • To join a circle:     run `tervik pair` here.\n\nWorkshop:  /w\n"
            "Relay:     none (only direct connections right now)\nRemote agents on this machine: allowed\n");

  auto before = fake.home.run({"--json", "status"});
  auto after = fake.home.run({"status", "--json"});
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.out, after.out);
  // The client's decoded copy: unknown keys dropped, two-space indentation.
  auto view = json::from_json<tervik::control::StatusView>(status_view_json());
  // The expected text comes from decoding the same reply and writing it again, so field order and
  // null fields follow the record and not the daemon's text.
  EXPECT_EQ(before.out, json::to_json_indented(view) + "\n");
  // This literal fixes the indentation independently of `to_json_indented`, which also produced
  // the expected text of the comparison above.
  EXPECT_THAT(before.out, HasSubstr("\n  \"version\": \"0.9.0\",\n"));
  EXPECT_EQ(before.out.find("unknown_key"), std::string::npos);

  // Every request carried the token in its header, never in the URL.
  for (const auto& sent : fake.requests()) {
    // `requests()` includes the probe that a command sends to find out whether the daemon answers,
    // while `calls()`, used further down, leaves it out. Checking here covers the token on both
    // kinds.
    EXPECT_EQ(sent.authorization, std::string("Bearer ") + FAKE_TOKEN);
    EXPECT_EQ(sent.path.find(FAKE_TOKEN), std::string::npos);
  }
}

TEST(StatusCommand, EscapesControlCharactersOfOtherMachines) {
  std::string circle =
      fmt::format(R"({{"id":"c1","name":"home","controller":"{}","is_controller":false,"members":[{}]}})", ID_B,
                  machine_json(ID_B, "Studio\u001b]0;pwned\u0007", "studio"));
  FakeDaemon fake({{"GET /v1/status", ok(status_view_json(circle))}});
  auto r = fake.home.run({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A raw ESC followed by `]0;` would let the name of another machine set the title of the user's
  // terminal window. The name must appear with `\x1b` and `\x07` spelled out.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_THAT(r.out, HasSubstr("  studio     Studio\\x1b]0;pwned\\x07       offline\n"));
}

TEST(DaemonReplies, UndecodableSuccessShowsTheReadersMessageAndPosition) {
  // Three ways to miss the record: an object that lacks fields, a field of the wrong type, and a
  // top-level value that is not an object.
  for (const std::string body : {R"({"version":"0.9.0"})", R"({"version":7})", "[]"}) {
    // The probe uses the same route as the command, so it takes the first reply, `{}`, and is
    // content with it. The second reply reaches the command's own request. Without `in_turn` the
    // body under test would go to the probe as well.
    FakeDaemon fake({{"GET /v1/status", in_turn({ok("{}"), ok(body)})}});
    auto r = fake.home.run({"status"});
    std::string expected;
    // The reader's message is taken from the library at run time, so this test stays valid when
    // the wording changes. What it fixes is that the command passes the message on unaltered after
    // its own prefix.
    try {
      json::from_json<tervik::control::StatusView>(body);
    } catch (const json::JsonError& e) {
      expected = e.what();
    }
    // If the body decoded after all, `expected` would still be empty. The assertion stops the test
    // there, before the comparison below runs against a message that was never produced.
    ASSERT_THAT(expected, HasSubstr(" at line 1 column "));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: decoding daemon response: " + expected + "\n") << body;
    EXPECT_EQ(r.out, "");
  }
  // An empty 2xx body does not decode either.
  FakeDaemon fake({{"GET /v1/status", in_turn({ok("{}"), status_body(200, "")})}});
  // Only the prefix is compared here, as no expected message was computed for the empty body.
  auto r = fake.home.run({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("error: decoding daemon response: "));
}

TEST(DaemonReplies, FailureTextIsTheDaemonsOwn) {
  struct Case {
    std::string reply, err;
  };
  // The text is chosen by the shape of the body. A string under `error` is used and other keys are
  // ignored; an array of one string gives that string; other JSON, such as a null `error`, is
  // shown compactly; a body that is not JSON is shown as it is, even when empty. A byte that is
  // not valid UTF-8 becomes U+FFFD, written `\xef\xbf\xbd`. The literal is split before the `d`
  // because a hex escape takes in all hex digits that follow, and `\xbdd` would be a different
  // escape.
  const std::vector<Case> cases = {
      {status_json(400, R"({"error":"no machine 'x' in the circle","code":7})"),
       "error: no machine 'x' in the circle\n"},
      {status_json(400, R"(["one element"])"), "error: one element\n"},
      {status_json(400, R"({"error":null})"), "error: {\"error\":null}\n"},
      {status_body(405, "Method Not Allowed"), "error: Method Not Allowed\n"},
      {status_body(404, ""), "error: \n"},
      {status_hex(400, "6261ff64"),
       "error: ba\xef\xbf\xbd"
       "d\n"},
      {status_json(400, R"({"error":"remote says \u001b[31mred"})"), "error: remote says \\x1b[31mred\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon fake({{"DELETE /v1/circle/members/x", c.reply}});
    auto r = fake.home.run({"remove", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err) << c.reply;
    EXPECT_EQ(r.out, "");
  }
}

TEST(DaemonReplies, RefusedTokenAtCreationIsNotResponding) {
  // The fake writes a working control.json into its home when it is built, so the replacement
  // below has to come afterwards. The port stays right and only the token differs.
  FakeDaemon fake({});
  // A control.json with another token: the probe is refused.
  std::ofstream(fake.home.data() / "control.json")
      << fmt::format(R"({{"port":{},"token":"{}","pid":1,"version":"0.9.0"}})", fake.port, std::string(48, 'f'));
  // For `stop`, a listener that refuses the token counts as no daemon of this home. The command
  // reports that and exits with 0, because there is nothing of its own to stop.
  auto r = fake.home.run({"stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "daemon is not running\n");
  EXPECT_EQ(fake.requests().size(), 1u);  // the probe only, no shutdown
}

TEST(StopCommand, NoDaemonAndRunningDaemon) {
  // A home without control.json: there is no port to try, and `stop` must not start a daemon just
  // to stop it.
  e2e::Home empty;
  auto none = empty.run({"stop"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "daemon is not running\n");
  EXPECT_FALSE(std::filesystem::exists(empty.data() / "daemon.log"));  // nothing was started

  // control.json left behind by a daemon that died: nothing listens there.
  std::filesystem::create_directories(empty.data());
  // Process 1 exists on any running Unix system, so a look at the pid alone would not show that
  // this daemon is dead. The free port is what gives it away, since nobody accepts a connection
  // there.
  std::ofstream(empty.data() / "control.json")
      << fmt::format(R"({{"port":{},"token":"{}","pid":1,"version":"0.9.0"}})", e2e::free_port(), FAKE_TOKEN);
  auto stale = empty.run({"stop"});
  EXPECT_EQ(stale.status, 0);
  EXPECT_EQ(stale.out, "daemon is not running\n");
  std::filesystem::remove(empty.data() / "control.json");

  FakeDaemon fake({{"POST /v1/shutdown", ok(R"({"ok":true})")}});
  auto r = fake.home.run({"stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "daemon stopped\n");
  auto calls = fake.calls();
  // The probe is not counted here, so the shutdown request is the single call. The assertion also
  // guards the `calls[0]` reads below against an empty list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/shutdown");
  // A POST without any fields still carries an empty JSON object and its content type. `leave` in
  // the table further down does the same, whereas the DELETE requests there have no body.
  EXPECT_EQ(calls[0].body, "{}");
  EXPECT_EQ(calls[0].content_type, "application/json");
}

TEST(StopCommand, HomeNotSet) {
  e2e::Home home;
  // HOME is the fallback when TERVIK_HOME is unset, so both have to go before the data directory
  // cannot be found. The message names only HOME. An empty TERVIK_HOME is a different error,
  // tested in EnvironmentAndPlatformTexts.
  home.env.erase("TERVIK_HOME");
  home.env.erase("HOME");
  // `daemon` is among them because it normally keeps running; here it too must end with the error
  // before it starts serving.
  for (auto args : std::vector<std::vector<std::string>>{{"stop"}, {"status"}, {"daemon"}}) {
    auto r = home.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: HOME is not set\n");
  }
}

// One command, the request it must send, and its output.
struct SentCase {
  // Each element is one argument as the program receives it. A space inside an element, as in `old
  // mac`, therefore reaches the command intact and shows how it is encoded in the URL.
  std::vector<std::string> args;
  // Used twice: as the route the fake answers, and as the exact text the recorded method and path
  // must equal. Encoding and query string are part of it.
  std::string route;  // "METHOD /path" answered with `reply`
  std::string reply;
  std::string body;  // expected request body ("" for none)
  // The complete standard output, compared for equality, so an extra or missing newline fails the
  // case. An empty string means that the command succeeds silently, as `agent send` does.
  std::string out;
};

TEST(Requests, BodiesPathsAndConfirmations) {
  const std::string service = R"({"name":"web","host":"127.0.0.1","port":3000,"visibility":{"type":"circle"},)"
                              R"("provider":"cli","protocol":"tcp","description":null})";
  // Both `forward` cases get this same reply. Their output is built from the reply, so even
  // `api.web.studio` is reported as `web.studio`; the split of the argument shows only in the
  // request body.
  const std::string forward =
      fmt::format(R"({{"machine":{},"service":"web","local_port":8080,"url":"http://127.0.0.1:8080"}})",
                  machine_json(ID_B, "Studio", "studio"));
  const std::string workshop = R"({"dir":"/w","digest":"d","entries":[],"blocked":[]})";
  // Also the answer to `desktop unshare`. With `--json` the command prints the reply it got, hence
  // `shared` is true in that expected output.
  const std::string share = R"({"screen_sharing_enabled":true,"shared":true})";
  // Some rules the rows fix. A space is `%20` in a path but `+` in a query, where the slash
  // becomes `%2F`. `api.web.studio` is cut at the last dot, giving service `api.web` on machine
  // `studio`. `--to a,b --to c` becomes one list of three. Unset options are sent as null, not
  // left out. The "whole circle" wording of `expose` follows the visibility in the reply, not the
  // `--to` options. `models share ollama` prints two spaces after "sharing" because that reply has
  // no description to put between them.
  const std::vector<SentCase> cases = {
      {{"remove", "old mac"},
       "DELETE /v1/circle/members/old%20mac",
       ok(R"({"ok":true})"),
       "",
       "removed old mac from the circle\n"},
      {{"leave"}, "POST /v1/circle/leave", ok(R"({"ok":true})"), "{}", "left the circle\n"},
      {{"agent", "send", "Old Mac/1a2b3c4d", "hi"},
       "POST /v1/agents/Old%20Mac/1a2b3c4d/input",
       ok(R"({"ok":true})"),
       R"({"text":"hi","enter":true})",
       ""},
      {{"expose", "web", "3000"},
       "POST /v1/services",
       ok(service),
       R"({"name":"web","port":3000,"host":null,"protocol":"tcp","description":null,"allow":[]})",
       "exposed 'web' (127.0.0.1:3000) to the whole circle\n"},
      {{"expose", "web", "3000", "--to", "a,b", "--to", "c", "--description", "site"},
       "POST /v1/services",
       ok(service),
       R"({"name":"web","port":3000,"host":null,"protocol":"tcp","description":"site","allow":["a","b","c"]})",
       "exposed 'web' (127.0.0.1:3000) to the whole circle\n"},
      {{"unexpose", "my web"},
       "DELETE /v1/services/my%20web",
       ok(R"({"removed":true})"),
       "",
       "'my web' is no longer exposed\n"},
      {{"forward", "web.studio"},
       "POST /v1/forwards",
       ok(forward),
       R"({"machine":"studio","service":"web","local_port":null})",
       "web.studio is now on 127.0.0.1:8080\n"},
      {{"forward", "api.web.studio", "-p", "8080"},
       "POST /v1/forwards",
       ok(forward),
       R"({"machine":"studio","service":"api.web","local_port":8080})",
       "web.studio is now on 127.0.0.1:8080\n"},
      {{"unforward", "8080"},
       "DELETE /v1/forwards/8080",
       ok(R"({"removed":true})"),
       "",
       "stopped forwarding port 8080\n"},
      {{"models", "share", "ollama"},
       "POST /v1/models/share",
       ok(R"({"name":"ollama","host":"127.0.0.1","port":11434,"visibility":{"type":"circle"},"provider":"models","protocol":"openai"})"),
       R"({"server":"ollama","allow":[]})",
       "sharing  (port 11434) with the circle as 'ollama'\n"},
      // The daemon removed nothing: the command says so.
      {{"models", "unshare", "lm studio"},
       "DELETE /v1/models/share/lm%20studio",
       ok(R"({"removed":false})"),
       "",
       "'lm studio' is not shared; nothing was removed\n"},
      {{"desktop", "share"},
       "POST /v1/desktop/share",
       ok(share),
       R"({"allow":[]})",
       THIS_SCREEN + " is shared with the circle\n"},
      {{"--json", "desktop", "unshare"},
       "DELETE /v1/desktop/share",
       ok(share),
       "",
       "{\n  \"screen_sharing_enabled\": true,\n  \"shared\": true\n}\n"},
      {{"config", "set", "name", "studio"},
       "PATCH /v1/config",
       ok("{}"),
       R"({"machine_name":"studio","allow_remote_agents":null,"rendezvous_url":null,"remote_approvers":null,"auto_update":null,"update_channel":null})",
       "saved\n"},
      {{"approvals", "--approve", "tools/x.sh"},
       "POST /v1/approvals",
       ok(R"({"items":[]})"),
       R"({"machine":null,"path":"tools/x.sh"})",
       "nothing waits for approval\n"},
      {{"approvals", "--on", "studio"}, "GET /v1/approvals", ok(R"({"items":[]})"), "", "nothing waits for approval\n"},
      {{"update", "--restart", "--force"},
       "POST /v1/update/restart",
       ok(R"({"ok":true})"),
       R"({"force":true})",
       "the daemon is restarting\n"},
      {{"workshop", "approve", "tools/x.sh"},
       "POST /v1/workshop/approve",
       ok(workshop),
       R"({"path":"tools/x.sh"})",
       "approved tools/x.sh\n"},
      {{"--json", "workshop", "path"}, "GET /v1/workshop", ok(workshop), "", "/w\n"},
      {{"workshop", "history", "my dir/x.sh"},
       "GET /v1/workshop/history?path=my+dir%2Fx.sh",
       ok("[]"),
       "",
       "no earlier versions of my dir/x.sh\n"},
      {{"--json", "workshop", "history", "x"}, "GET /v1/workshop/history?path=x", ok("[]"), "", "[]\n"},
      {{"workshop", "restore", "x.sh", "17-2"},
       "POST /v1/workshop/restore",
       ok(R"({"ok":true})"),
       R"({"path":"x.sh","id":"17-2"})",
       "restored x.sh; it will sync as a new version\n"},
      {{"workshop", "link", "--global"},
       "POST /v1/workshop/link",
       ok(R"({"files":[],"mcp_hint":"run tervik mcp"})"),
       R"({"project_dir":null,"global":true})",
       "already up to date\nFor MCP tools as well: run tervik mcp\n"},
  };
  // Each case gets a new fake with its own home, so the recorded calls belong to this command
  // alone.
  for (const auto& c : cases) {
    FakeDaemon fake({{c.route, c.reply}});
    auto r = fake.home.run(c.args);
    std::string what = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    auto calls = fake.calls();
    // More than one call would mean that the command asked for something beyond its route. This is
    // an assertion, so a wrong count ends the whole test, while the failed expectations around it
    // let the remaining cases run.
    ASSERT_EQ(calls.size(), 1u) << what;
    EXPECT_EQ(calls[0].method + " " + calls[0].path, c.route) << what;
    EXPECT_EQ(calls[0].body, c.body) << what;
    // A request without a body is not held to any content type.
    if (!c.body.empty()) {
      EXPECT_EQ(calls[0].content_type, "application/json") << what;
    }
  }
}

TEST(Requests, RefusedBeforeSending) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // These inputs are judged on the client. Setting names are matched with their case, and the
  // value is not trimmed, so ` yes` with its leading space is refused and quoted unchanged. The
  // folder of `workshop link` is opened locally, which is why the error is the operating system's
  // and not the daemon's.
  const std::vector<Case> cases = {
      {{"forward", "web"}, "error: use <service>.<machine>, e.g. web.studio\n"},
      {{"config", "set", "Machine-Name", "x"}, "error: unknown setting 'Machine-Name'\n"},
      {{"config", "set", "auto-update", " yes"}, "error: expected true/false, got ' yes'\n"},
      {{"workshop", "link", "/no/such/dir"},
       "error: opening folder /no/such/dir: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    // No route is needed, because nothing but a probe may arrive; the empty `calls()` below proves
    // that the refusal came first.
    FakeDaemon fake({});
    auto r = fake.home.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fake.calls().empty());
  }
}

TEST(Requests, RemovalsAndSharesSayWhatHappened) {
  // The visibility names the machine by id, yet the expected sentence says "gamma" or "gamma,
  // beta": the names are those given with `--to`. The description "Fake" is what is being shared,
  // and `name` is the quoted service name.
  const std::string model = R"({"name":"fakeb","host":"127.0.0.1","port":11434,"visibility":{"type":"machines",)"
                            R"("ids":[")" +
                            ID_B + R"("]},"provider":"models","protocol":"openai","description":"Fake"})";
  const std::string share = R"({"screen_sharing_enabled":true,"shared":true})";
  // A removal that found nothing is not a failure. With `removed` false the command still exits
  // with 0 and only its sentence differs, as the two `models unshare` rows show side by side.
  // `--to` values become the `allow` list in the order they were given.
  const std::vector<SentCase> cases = {
      {{"unexpose", "nosuch"},
       "DELETE /v1/services/nosuch",
       ok(R"({"removed":false})"),
       "",
       "no service 'nosuch' is exposed here; nothing was removed\n"},
      {{"unforward", "1"},
       "DELETE /v1/forwards/1",
       ok(R"({"removed":false})"),
       "",
       "no forward on port 1; nothing was removed\n"},
      {{"models", "unshare", "nosuch"},
       "DELETE /v1/models/share/nosuch",
       ok(R"({"removed":false})"),
       "",
       "'nosuch' is not shared; nothing was removed\n"},
      {{"models", "unshare", "fakeb"},
       "DELETE /v1/models/share/fakeb",
       ok(R"({"removed":true})"),
       "",
       "stopped sharing fakeb\n"},
      {{"models", "share", "fakeb", "--to", "gamma"},
       "POST /v1/models/share",
       ok(model),
       R"({"server":"fakeb","allow":["gamma"]})",
       "sharing Fake (port 11434) with gamma as 'fakeb'\n"},
      {{"models", "share", "fakeb", "--to", "gamma,beta"},
       "POST /v1/models/share",
       ok(model),
       R"({"server":"fakeb","allow":["gamma","beta"]})",
       "sharing Fake (port 11434) with gamma, beta as 'fakeb'\n"},
      {{"desktop", "share", "--to", "alpha"},
       "POST /v1/desktop/share",
       ok(share),
       R"({"allow":["alpha"]})",
       THIS_SCREEN + " is shared with alpha\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon fake({{c.route, c.reply}});
    auto r = fake.home.run(c.args);
    std::string what = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u) << what;
    EXPECT_EQ(calls[0].method + " " + calls[0].path, c.route) << what;
    EXPECT_EQ(calls[0].body, c.body) << what;
  }
}

TEST(Requests, InputTheCommandRefusesInItsOwnWords) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The machine part is checked before the session id, so a lone `/`, with both parts empty, gets
  // the message about the machine. An argument without a slash is an id prefix and is not subject
  // to this check. The last row shows that the value is lower-cased before it is quoted in the
  // error.
  const std::vector<Case> cases = {
      {{"agent", "peek", "/abc"}, "error: '/abc' has an empty machine part; use <machine>/<id> or an id prefix\n"},
      {{"agent", "peek", "alpha/"},
       "error: 'alpha/' has an empty session id part; use <machine>/<id> or an id prefix\n"},
      {{"agent", "stop", "/"}, "error: '/' has an empty machine part; use <machine>/<id> or an id prefix\n"},
      {{"agent", "attach", "studio/"},
       "error: 'studio/' has an empty session id part; use <machine>/<id> or an id prefix\n"},
      // Full lower-casing: a capital sigma at the end of a word is final.
      {{"config", "set", "auto-update", "ΟΣ"}, "error: expected true/false, got 'ος'\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon fake({});
    auto r = fake.home.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(fake.calls().empty());
  }
}

TEST(Requests, EnvironmentAndPlatformTexts) {
  FakeDaemon fake({});
  e2e::Home& home = fake.home;
  // Set but empty is not the same as unset: the command does not fall back to HOME, which could
  // make it work on a data directory the user did not mean.
  home.env["TERVIK_HOME"] = "";
  for (auto args : std::vector<std::vector<std::string>>{{"status"}, {"stop"}, {"daemon"}}) {
    auto r = home.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: TERVIK_HOME is set but empty; unset it or name the data directory\n");
  }
  // Restored so that `autostart` gets past the data directory check and reaches the search for
  // launchctl.
  home.env["TERVIK_HOME"] = home.data().string();
  // The message exists only where the tool is missing, so a Mac skips this block.
  if (!std::filesystem::exists("/bin/launchctl")) {
    auto r = home.run({"autostart", "on"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "error: running launchctl: autostart needs macOS's launchctl (/bin/launchctl), which this system does "
              "not have\n");
    EXPECT_EQ(r.out, "");
  }
  // Checked on every platform: none of the commands above may leave a launch agent folder in the
  // test's home.
  EXPECT_FALSE(std::filesystem::exists(home.home() / "Library/LaunchAgents"));
}

TEST(DaemonReplies, LineBreaksOfAFailureStay) {
  // A tool's failure over several lines keeps them; other control
  // characters are still escaped.
  FakeDaemon fake({{"DELETE /v1/circle/members/x",
                    status_json(400, R"({"error":"launchctl failed:\nBootstrap failed: 5\n\u001b[31m"})")}});
  // In the JSON text `\n` is an escape, so the client holds real line breaks after decoding. Those
  // are printed as breaks, while the ESC character, decoded in the same way, comes out as the four
  // visible characters `\x1b`.
  auto r = fake.home.run({"remove", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: launchctl failed:\nBootstrap failed: 5\n\\x1b[31m\n");
}

TEST(Requests, WorkshopLinkResolvesTheProjectDirectory) {
  FakeDaemon fake({{"POST /v1/workshop/link", ok(R"({"files":["/p/CLAUDE.md"],"mcp_hint":"h"})")}});
  auto real = fake.home.root() / "project";
  std::filesystem::create_directories(real);
  // The command is given the link and must send the directory behind it, since the path is used by
  // another process.
  std::filesystem::create_symlink(real, fake.home.root() / "link");
  auto r = fake.home.run({"workshop", "link", (fake.home.root() / "link").string(), "--global"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "updated:\n  /p/CLAUDE.md\nFor MCP tools as well: h\n");
  // `canonical` is applied to the expected path too, because the temporary directory may itself
  // lie behind a symbolic link, as `/tmp` does on macOS. `--global` does not replace the
  // directory; both are sent.
  EXPECT_EQ(fake.calls().at(0).body,
            fmt::format(R"({{"project_dir":"{}","global":true}})", std::filesystem::canonical(real).string()));
}

TEST(ConfigShow, SortedPrettyJsonWithOrWithoutFlag) {
  // The keys arrive unsorted at both levels, with `zeta` first and `b` before `a`. The output
  // sorts them at each level but keeps the order of array elements.
  FakeDaemon fake({{"GET /v1/config", ok(R"({"zeta":1,"alpha":{"b":true,"a":[1,2]},"machine_name":"x"})")}});
  const std::string expected =
      "{\n  \"alpha\": {\n    \"a\": [\n      1,\n      2\n    ],\n    \"b\": true\n  },\n"
      "  \"machine_name\": \"x\",\n  \"zeta\": 1\n}\n";
  // Plain `config` means `config show`, and since the output is JSON anyway, the flag changes
  // nothing.
  for (auto args : std::vector<std::vector<std::string>>{{"config"}, {"config", "show", "--json"}}) {
    auto r = fake.home.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }
}

TEST(Pairing, PairShowsTheCodeAndWaits) {
  const std::string showing =
      R"({"id":"4f1c0a9e2b7d","role":"host","state":"showing_code","code":"4821-amber-tiger","expires_at":1})";
  const std::string done =
      R"({"id":"4f1c0a9e2b7d","role":"host","state":"done","circle_name":"home","machine_name":"Studio"})";
  // The POST opens the pairing and its reply gives the id to poll. The polls then see the code
  // again, then `connecting`, then `done`. The repeated code must not be printed twice, and
  // `connecting` prints nothing.
  FakeDaemon fake(
      {{"POST /v1/circle/pair/host", ok(showing)},
       {"GET /v1/circle/pair/4f1c0a9e2b7d",
        in_turn({ok(showing), ok(R"({"id":"4f1c0a9e2b7d","role":"host","state":"connecting"})"), ok(done)})}});
  auto r = fake.home.run({"pair"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The ten minutes are fixed words of the command; `expires_at` in the reply is 1 and has no
  // influence on them.
  EXPECT_EQ(r.out,
            "\n  On your controller, run:   tervik add 4821-amber-tiger\n  or type this code in the Tervik app:\n\n"
            "      4821-amber-tiger\n\n  The code works once and expires in 10 minutes. Waiting...\n"
            "joined 'home' (controller: Studio)\n");
  // One POST and three polls: the command stops asking once it has seen `done`.
  EXPECT_EQ(fake.calls().size(), 4u);

  FakeDaemon json_fake({{"POST /v1/circle/pair/host", ok(showing)}, {"GET /v1/circle/pair/4f1c0a9e2b7d", ok(done)}});
  auto j = json_fake.home.run({"--json", "pair"});
  EXPECT_EQ(j.status, 0) << j.err;
  // With `--json` the code has to be readable while the command is still waiting, so two documents
  // are printed: the pairing with its code on one compact line, then the final state indented. The
  // first is compared with `showing` itself, which must therefore stay compact and in the field
  // order of the record. Optional fields missing from a reply, such as `code` at the end, are left
  // out and not written as null.
  EXPECT_EQ(j.out, showing + "\n" +
                       "{\n  \"id\": \"4f1c0a9e2b7d\",\n  \"role\": \"host\",\n  \"state\": \"done\",\n"
                       "  \"circle_name\": \"home\",\n  \"machine_name\": \"Studio\"\n}\n");
}

TEST(Pairing, PairEndsOnCancelOrFailure) {
  const std::string showing =
      R"({"id":"000000000001","role":"host","state":"showing_code","code":"1-a-b","expires_at":1})";
  // A cancelled pairing has no reason to add, while a failed one carries it in `error`.
  for (auto [final_state, err] : std::vector<std::pair<std::string, std::string>>{
           {R"({"id":"000000000001","role":"host","state":"cancelled"})", "error: pairing cancelled\n"},
           {R"({"id":"000000000001","role":"host","state":"failed","error":"code expired"})",
            "error: pairing failed: code expired\n"}}) {
    FakeDaemon fake(
        {{"POST /v1/circle/pair/host", ok(showing)}, {"GET /v1/circle/pair/000000000001", ok(final_state)}});
    auto r = fake.home.run({"pair"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    // The code was already shown when the pairing ended, so the waiting text stays on standard
    // output and only the outcome goes to the error stream.
    EXPECT_THAT(r.out, HasSubstr("Waiting...\n"));
  }
}

// The state in which the guest side must accept or refuse the other machine. The id of 64 `c`
// characters appears in the question as its first ten.
std::string awaiting() {
  return fmt::format(
      R"({{"id":"00000000000a","role":"guest","state":"awaiting_confirmation","request":{{"id":"{}","name":"Mini","platform":"macos","version":"0.9.0","addr":{{"id":"{}","addrs":[]}}}}}})",
      std::string(64, 'c'), std::string(64, 'c'));
}

TEST(Pairing, AddJoinsTheCodeAndConfirms) {
  const std::string done =
      R"({"id":"00000000000a","role":"guest","state":"done","circle_name":"home","machine_name":"Mini"})";
  // The guest call answers `connecting`, so the command polls until the request to confirm
  // arrives. With `--yes` it confirms at once and prints no question.
  FakeDaemon fake({{"POST /v1/circle/pair/guest", ok(R"({"id":"00000000000a","role":"guest","state":"connecting"})")},
                   {"GET /v1/circle/pair/00000000000a", ok(awaiting())},
                   {"POST /v1/circle/pair/00000000000a/confirm", ok(done)}});
  auto r = fake.home.run({"add", "4821", "amber", "tiger", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added Mini to 'home'\n");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The code was typed as three words; they are joined with hyphens before sending. `calls[1]` is
  // the poll, so the confirmation is at index 2.
  EXPECT_EQ(calls[0].body, R"({"code":"4821-amber-tiger"})");
  EXPECT_EQ(calls[2].body, R"({"accept":true})");
}

TEST(Pairing, AddAsksAndTakesTheAnswer) {
  const std::string cancelled = R"({"id":"00000000000a","role":"guest","state":"cancelled"})";
  const std::string done =
      R"({"id":"00000000000a","role":"guest","state":"done","circle_name":"home","machine_name":"Mini"})";
  struct Case {
    std::string input;
    bool accept;
  };
  // The answer is trimmed and its case ignored, so `  YES ` counts, but it must be a whole `y` or
  // `yes`: `yeah` is a no. The empty file is end of input without any answer, and that is a no as
  // well.
  for (const auto& c : std::vector<Case>{{"  YES \n", true}, {"y\n", true}, {"yeah\n", false}, {"", false}}) {
    // Here the first reply already awaits confirmation, so no poll is needed and no route for one
    // is listed.
    FakeDaemon fake({{"POST /v1/circle/pair/guest", ok(awaiting())},
                     {"POST /v1/circle/pair/00000000000a/confirm", ok(c.accept ? done : cancelled)}});
    std::ofstream(fake.home.root() / "answer") << c.input;
    fake.home.env["TERVIK_BIN"] = TERVIK_BINARY;
    fake.home.env["ANSWER"] = (fake.home.root() / "answer").string();
    // The shell is there only to redirect standard input from the file. Both paths travel in the
    // environment, so their characters need no quoting in the script, and `exec` makes the exit
    // status that of the program itself.
    auto p = fake.home.spawn({"-c", "exec \"$TERVIK_BIN\" add 4821-amber-tiger < \"$ANSWER\""}, "/bin/sh");
    // Members of a braced initialiser are evaluated from left to right, so the process has ended,
    // or 20 seconds have passed, before its output is read. A process that did not end counts as
    // status -1.
    e2e::Result r{p.wait(20s).value_or(-1), p.out(), p.err()};
    const std::string prompt = "Add \"Mini\" (macos, cccccccccc) to your circle? [y/N] ";
    if (c.accept) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, prompt + "added Mini to 'home'\n");
    } else {
      EXPECT_EQ(r.status, 1);
      // The question ends without a line break, and a refusal adds nothing to standard output.
      EXPECT_EQ(r.out, prompt);
      EXPECT_EQ(r.err, "error: not added\n");
    }
    // A refusal is also sent, with `accept` false, so the daemon learns the answer and the pairing
    // does not stay open.
    EXPECT_EQ(fake.calls().back().body, c.accept ? R"({"accept":true})" : R"({"accept":false})") << c.input;
  }
}

// `state` and `latest` are raw JSON, so "no newer version" is passed as the text `null`. fmt
// writes the bool as `true` or `false`, which is valid JSON too.
std::string update_json(const std::string& state, const std::string& latest, bool can_install = true,
                        std::uint64_t sessions = 0) {
  return fmt::format(
      R"({{"current_version":"0.9.0","channel":"stable","enabled":true,"auto_update":false,"feed_url":"f",)"
      R"("download_page":"https://tervik.example/download","install":{{"kind":"cli","path":null,"can_install":{},"reason":null}},)"
      R"("state":{},"latest":{},"last_checked":null,"restart_pending":false,"running_sessions":{}}})",
      can_install, state, latest, sessions);
}

TEST(UpdateCommand, CheckInstallAndProgress) {
  const std::string latest = R"({"version":"1.0.0","released_at":1,"notes":"Faster.","notes_url":null})";
  FakeDaemon up_to_date({{"POST /v1/update/check", ok(update_json(R"({"state":"up_to_date"})", "null"))}});
  auto r = up_to_date.home.run({"update"});
  EXPECT_EQ(r.out, "Tervik 0.9.0 is up to date (stable channel)\n");

  FakeDaemon check({{"POST /v1/update/check", ok(update_json(R"({"state":"available"})", latest))}});
  r = check.home.run({"update", "--check"});
  EXPECT_EQ(r.out, "Tervik 1.0.0 is available (you have 0.9.0)\n\nFaster.\n\ninstall it with: tervik update\n");
  // Even without `--check`, `--json` only reports. The fake lists no install route, and the loop
  // below confirms that none was asked for.
  r = check.home.run({"--json", "update"});
  EXPECT_THAT(r.out, HasSubstr("\"latest\": {\n    \"version\": \"1.0.0\""));
  for (const auto& sent : check.requests()) EXPECT_NE(sent.path, "/v1/update/install");  // --json never installs

  // 5242880 of 20971520 bytes is 5 of 20 MiB, hence 25%. The two running sessions in the last
  // reply select the closing line: the restart waits for them, and the line offers the command
  // that forces it. None of the fakes in this test list `GET /v1/update/install`, so the command
  // must reach its end from the states alone.
  FakeDaemon install(
      {{"POST /v1/update/check", ok(update_json(R"({"state":"available"})", latest))},
       {"POST /v1/update/install",
        ok(update_json(R"({"state":"downloading","received":5242880,"total":20971520})", latest))},
       {"GET /v1/update", in_turn({ok(update_json(R"({"state":"installing"})", latest)),
                                   ok(update_json(R"({"state":"installed","version":"1.0.0"})", latest, true, 2))})}});
  r = install.home.run({"update"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Not a terminal: each step once, as a line of its own.
  EXPECT_EQ(r.out,
            "installing Tervik 1.0.0 (now 0.9.0)\n  downloading  25%\n  installing…\n"
            "✓ installed Tervik 1.0.0\n"
            "  the daemon restarts once the 2 running session(s) end (or now: tervik update --restart --force)\n");

  // The install request itself already reports the failure, so the command ends without a poll.
  // The headline was printed before the request and remains.
  FakeDaemon failed(
      {{"POST /v1/update/check", ok(update_json(R"({"state":"available"})", latest))},
       {"POST /v1/update/install", ok(update_json(R"({"state":"failed","error":"bad signature"})", latest))}});
  r = failed.home.run({"update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "installing Tervik 1.0.0 (now 0.9.0)\n");
  EXPECT_EQ(r.err, "error: update failed: bad signature\n");

  // The daemon goes away while it restarts into the new version.
  FakeDaemon restarting({{"POST /v1/update/check", ok(update_json(R"({"state":"available"})", latest))},
                         {"POST /v1/update/install", ok(update_json(R"({"state":"installing"})", latest))},
                         {"GET /v1/update", status_json(503, R"({"error":"gone"})")}});
  // `installing` is the last state seen before the polls fail, and the command takes this as the
  // restart and reports success. In the test of its own install's outcome, further down, the polls
  // fail after `downloading`, and that is an error.
  r = restarting.home.run({"update"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "installing Tervik 1.0.0 (now 0.9.0)\n  installing…\n"
            "✓ installed Tervik 1.0.0; the daemon is restarting\n");
}

TEST(UpdateCommand, WithBothOutputsInOneFileTheProgressComesBeforeTheError) {
  const std::string latest = R"({"version":"1.0.0","released_at":1,"notes":"Faster.","notes_url":null})";
  FakeDaemon failed(
      {{"POST /v1/update/check", ok(update_json(R"({"state":"available"})", latest))},
       {"POST /v1/update/install", ok(update_json(R"({"state":"failed","error":"bad signature"})", latest))}});
  auto both = failed.home.root() / "both";
  // After `-c` and the script, the next argument becomes `$0`, here the program. `2>&1` makes both
  // streams share one open file, so the bytes lie in the order they were written. Standard output
  // to a file is usually held in a buffer, so the progress must be flushed before the error is
  // written or it would land after it.
  auto p =
      failed.home.spawn({"-c", "exec \"$0\" update > '" + both.string() + "' 2>&1", failed.home.program}, "/bin/sh");
  EXPECT_EQ(p.wait(20s).value_or(-1), 1);
  EXPECT_EQ(e2e::slurp(both), "installing Tervik 1.0.0 (now 0.9.0)\nerror: update failed: bad signature\n");
}

TEST(UpdateCommand, ProgressReplacesItselfOnATerminal) {
  const std::string latest = R"({"version":"1.0.0","released_at":1,"notes":"Faster.","notes_url":null})";
  // Shifting by 20 turns MiB into bytes: 5 gives 5242880 and 10 gives 10485760, which are 25% and
  // 50% of the 20 MiB total.
  auto downloading = [&](int mib) {
    return ok(
        update_json(fmt::format(R"({{"state":"downloading","received":{},"total":20971520}})", mib << 20), latest));
  };
  FakeDaemon install({{"POST /v1/update/check", ok(update_json(R"({"state":"available"})", latest))},
                      {"POST /v1/update/install", downloading(5)},
                      {"GET /v1/update",
                       in_turn({downloading(5), downloading(10), ok(update_json(R"({"state":"installing"})", latest)),
                                ok(update_json(R"({"state":"installed","version":"1.0.0"})", latest))})}});
  auto r = install.home.run_on_terminal({"update"});
  EXPECT_EQ(r.status, 0) << r.out;
  // A carriage return starts each redraw, and a poll that brings no change redraws the same text.
  // A shorter text must cover a longer one: `  installing…` takes 13 columns against 18 for the
  // percentage line, so spaces follow it to wipe out the rest. The final line is padded too and
  // then ends with a real line break.
  EXPECT_EQ(r.out,
            "installing Tervik 1.0.0 (now 0.9.0)\n\r  downloading  25%\r  downloading  25%\r  downloading  50%"
            "\r  installing…        \r✓ installed Tervik 1.0.0            \n"
            "  the daemon restarts into the new version now\n");

  FakeDaemon failed({{"POST /v1/update/check", ok(update_json(R"({"state":"available"})", latest))},
                     {"POST /v1/update/install", downloading(5)},
                     {"GET /v1/update", ok(update_json(R"({"state":"failed","error":"bad signature"})", latest))}});
  r = failed.home.run_on_terminal({"update"});
  EXPECT_EQ(r.status, 1);
  // On a terminal both streams arrive in `out`. The progress line is still open when the failure
  // comes, so a line break has to precede the error or it would be written onto that line.
  EXPECT_EQ(r.out, "installing Tervik 1.0.0 (now 0.9.0)\n\r  downloading  25%\nerror: update failed: bad signature\n");
}

// The outcome of the install the command asked for, whatever the state
// moved on to meanwhile, and no success claimed for a daemon that went away
// before installing.
TEST(UpdateCommand, EndsWithTheOutcomeOfItsOwnInstall) {
  const std::string latest = R"({"version":"1.0.0","released_at":1,"notes":"Faster.","notes_url":null})";
  const std::string downloading = R"({"state":"downloading","received":5242880,"total":20971520})";
  // The install fails, and a newer check replaces its failure before the
  // next poll: the failure is still the command's end.
  FakeDaemon replaced(
      {{"POST /v1/update/check", ok(update_json(R"({"state":"available"})", latest))},
       {"GET /v1/update/install",
        in_turn({ok(R"({"requested":4,"answered":4,"installed":null,"error":"an older one"})"),
                 ok(R"({"requested":5,"answered":4,"installed":null,"error":"an older one"})"),
                 ok(R"({"requested":5,"answered":5,"installed":null,"error":"HTTP status 404 Not Found"})")})},
       {"POST /v1/update/install", ok(update_json(downloading, latest))},
       {"GET /v1/update", in_turn({ok(update_json(R"({"state":"checking"})", latest)),
                                   ok(update_json(R"({"state":"available"})", latest))})}});
  // The install counters decide. Before this install the daemon has 4 requested and 4 answered;
  // the command's own request makes it 5. While `answered` is still 4, the error "an older one"
  // belongs to an earlier install and is ignored. At 5 of 5 the error is this install's own, and
  // it ends the command although the state by then says `available`.
  auto r = replaced.home.run({"update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "installing Tervik 1.0.0 (now 0.9.0)\n  downloading  25%\n");
  EXPECT_EQ(r.err, "error: update failed: HTTP status 404 Not Found\n");

  // A failed state that belongs to someone else's check is not this
  // install's end; its own success is.
  FakeDaemon succeeded(
      {{"POST /v1/update/check", ok(update_json(R"({"state":"available"})", latest))},
       {"GET /v1/update/install", in_turn({ok(R"({"requested":0,"answered":0,"installed":null,"error":null})"),
                                           ok(R"({"requested":1,"answered":0,"installed":null,"error":null})"),
                                           ok(R"({"requested":1,"answered":1,"installed":"1.0.0","error":null})")})},
       {"POST /v1/update/install", ok(update_json(R"({"state":"failed","error":"a check failed"})", latest))},
       {"GET /v1/update", ok(update_json(R"({"state":"installed","version":"1.0.0"})", latest))}});
  // The reply to the install request says `failed`, but at 1 requested and 0 answered this install
  // has no outcome yet, so the command goes on. Its end is 1 of 1 with `installed` set, and the
  // foreign "a check failed" never appears in the output.
  r = succeeded.home.run({"update"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "installing Tervik 1.0.0 (now 0.9.0)\n✓ installed Tervik 1.0.0\n"
            "  the daemon restarts into the new version now\n");

  // The daemon stops during the download (its polls fail, and no restart
  // marker appears): nothing was installed.
  FakeDaemon stopped({{"POST /v1/update/check", ok(update_json(R"({"state":"available"})", latest))},
                      {"POST /v1/update/install", ok(update_json(downloading, latest))},
                      {"GET /v1/update", status_json(500, R"({"error":"gone"})")}});
  r = stopped.home.run({"update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "installing Tervik 1.0.0 (now 0.9.0)\n  downloading  25%\n");
  // A daemon that is gone is no proof of an update: with `downloading` as the last state seen, the
  // command must not claim that the version was installed.
  EXPECT_EQ(r.err, "error: the daemon stopped before Tervik 1.0.0 was installed\n");
}

TEST(ListingCommands, PrintReplies) {
  // Nothing local and one offline machine without services: each section still gets its heading
  // and a placeholder line, so an empty list cannot be mistaken for lost output.
  const std::string services =
      fmt::format(R"({{"local":[],"remote":[{{"machine":{},"services":[]}}],"forwards":[],"proxy_port":7780}})",
                  machine_json(ID_B, "Studio", "studio", ""));
  // Most rows give empty lists, where the command has to explain itself: how to expose a service,
  // which model servers are looked for, where to drop scripts. `doctor` shows how a check with
  // status `ok` turns into a tick and a padded name. `desktop open` is the one row that sends a
  // body.
  const std::vector<SentCase> cases = {
      {{"services"},
       "GET /v1/services",
       ok(services),
       "",
       "Exposed by this machine:\n  (nothing — `tervik expose <name> <port>`)\n\nOn Studio (offline):\n"
       "  (nothing shared with you)\n"},
      {{"discover"},
       "GET /v1/services/candidates",
       ok("[]"),
       "",
       "Nothing new to expose (no running Docker containers with published ports or model servers).\n"},
      {{"models", "list"},
       "GET /v1/models",
       ok(R"({"gateway_url":null,"servers":[],"models":[]})"),
       "",
       "Model gateway disabled (models_port = 0)\n\nModel servers on this machine:\n"
       "  none detected (LM Studio :1234, Ollama :11434, MLX :8080, or add model_servers to config)\n\n"
       "Models:\n  none reachable yet\n"},
      {{"doctor"},
       "GET /v1/doctor",
       ok(R"({"checks":[{"name":"control","status":"ok","detail":"fine"}]})"),
       "",
       "✓ control              fine\n"},
      {{"workshop"},
       "GET /v1/workshop",
       ok(R"({"dir":"/w","digest":"d","entries":[],"blocked":[]})"),
       "",
       "Workshop: /w\n  (empty — drop scripts, tools and skills here; they sync to every machine)\n"},
      {{"desktop", "open", "studio"},
       "POST /v1/desktop/open",
       ok(fmt::format(R"({{"machine":{},"url":"vnc://127.0.0.1:5901","local_port":5901}})",
                      machine_json(ID_B, "Studio", "studio"))),
       R"({"machine":"studio"})",
       "opening Studio (vnc://127.0.0.1:5901)\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon fake({{c.route, c.reply}});
    auto r = fake.home.run(c.args);
    std::string what = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    // `at(0)` throws when nothing was sent, so such a case fails as an exception instead of
    // reading past the end of the list.
    EXPECT_EQ(fake.calls().at(0).body, c.body) << what;
  }
}

}  // namespace
}  // namespace runner_test
