// The MCP server's message handling and line loop, the tools' texts and the
// script runner.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/mcp/server.hpp"
#include "core/mcp/tools.hpp"
#include "core/util/error.hpp"
#include "core/util/json.hpp"
#include "core/util/runtime.hpp"
#include "core/util/text.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_dir.hpp"

using tervik::config::MachineView;

using tervik::agents::AdapterInfo;
using tervik::agents::AgentsView;
using tervik::agents::MachineAgents;
using tervik::agents::SessionExited;
using tervik::agents::SessionInfo;

using tervik::control::CircleView;
using tervik::control::StatusView;

using tervik::models::ModelRoute;
using tervik::models::ModelsView;

using tervik::services::ForwardView;
using tervik::services::ServiceInfo;
using tervik::services::ServicesView;

namespace tervik {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the MCP message layer with JSON-RPC lines handled one at a time, with the line reader and
// loop over pipes, and with text formatters fed hand-built views. The Mcp fixture puts a line
// through handle_mcp_line on its Runtime; its ToolCaller answers echo itself and passes other
// names to call_tool. Many replies are compared as whole strings, so member order and spacing
// count as much as values. The Scripts fixture writes a shell script into a temporary folder, runs
// it with run_script and reads the outcome through format_script_run.
class Mcp : public ::testing::Test {
 protected:
  // Takes a callable that makes the coroutine, not the coroutine itself. The lambdas passed in
  // capture by reference, so the coroutine has to finish before this returns.
  template <class Make>
  auto run(Make make) {
    return tervik::testing::run_to_end(rt, make);
  }
  // The reply to one line; the tools are the real ones against no daemon
  // (tools that reach the daemon fail with the client's error).
  std::string reply(const std::string& line) {
    auto r = run([&] { return handle_mcp_line(line, call); });
    return r.value_or("<none>");
  }

  // Declared before the client and the caller, so it is destroyed after both.
  Runtime rt{2, 4};
  control::ControlClient nowhere;
  // The coroutine reaches `this` through the closure, so the closure must outlive each call; as a
  // fixture member it does. Name and arguments come by value and live in the coroutine's frame
  // across suspensions.
  ToolCaller call = [this](std::string name, json::Value args) -> boost::asio::awaitable<std::string> {
    if (name == "echo") co_return json::to_json_compact(args);
    co_return co_await call_tool(nowhere, std::move(name), std::move(args));
  };
};

// Whether a line is answered depends on the id: present, even as null, it asks for a reply;
// absent, the line is a notification and stays silent. Text that does not parse is the exception,
// answered with a null id.
TEST_F(Mcp, RequestsNotificationsAndErrors) {
  struct Case {
    std::string line, reply;
  };
  // Ids of any JSON type come back, objects with their keys sorted. Arrays, bare numbers and blank
  // lines get nothing. A missing or non-string method counts as an empty name, hence "method not
  // found: " with nothing after it, and method names are matched by case.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"method":"ping","id":"a"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"z":1,"a":[true]},"method":"ping"})", R"({"id":{"a":[true],"z":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "<none>"},
      {R"({"method":"ping"})", "<none>"},
      {R"([{"id":1,"method":"ping"}])", "<none>"},
      {"42", "<none>"},
      {"", "<none>"},
      {" \t ", "<none>"},
      {R"({"id":3})", R"({"error":{"code":-32601,"message":"method not found: "},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":5})", R"({"error":{"code":-32601,"message":"method not found: "},"id":3,"jsonrpc":"2.0"})"},
      {"{not json", R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":1,"method":"ping"} trailing)",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.line), c.reply) << c.line;
}

// Numeric ids come back as they were written, whatever a double makes of
// them, in results and errors alike.
TEST_F(Mcp, NumericIdsAreEchoedAsWritten) {
  // Each value but the plain 7 would change on the way through a common number type:
  // 18446744073709551616 is one past the largest unsigned 64-bit integer, -9223372036854775809 one
  // below the smallest signed one, and 1e2, -0 and 1.50 would lose their spelling.
  const std::vector<std::string> ids = {"123456789012345678901234567890", "1e2",  "-0", "1.50", "18446744073709551616",
                                        "-9223372036854775809",           "2E+3", "7"};
  for (const auto& id : ids) {
    EXPECT_EQ(reply(R"({"id":)" + id + R"(,"method":"ping"})"), R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})")
        << id;
    // Blanks stand around the colon and after the number here; the echoed id must not take them
    // along.
    EXPECT_EQ(reply(R"({"method":"nope", "id" : )" + id + R"( })"),
              R"({"error":{"code":-32601,"message":"method not found: nope"},"id":)" + id + R"(,"jsonrpc":"2.0"})")
        << id;
  }
  // The id that counts is the top-level one, the last when given twice, its
  // key written with escapes or not.
  EXPECT_EQ(reply(R"({"params":{"id":5e0},"id":1e1,"method":"ping"})"), R"({"id":1e1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(reply(R"({"id":1,"id":2.0e0,"method":"ping"})"), R"({"id":2.0e0,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(reply(R"({"\u0069d":3e0,"method":"ping"})"), R"({"id":3e0,"jsonrpc":"2.0","result":{}})");
  // The string holds a closing brace and an escaped quote. A scan that counted braces inside
  // strings, or ended the string at that quote, would miss the id behind it.
  EXPECT_EQ(reply(R"({"method":"ping","x":"}\"","id":4e0})"), R"({"id":4e0,"jsonrpc":"2.0","result":{}})");
}

TEST_F(Mcp, InitializeReportsTheClientsVersionOrTheDefault) {
  // The members that sort before protocolVersion, the same in both full replies. It ends in a
  // comma so that the version can follow directly.
  const std::string rest = R"("capabilities":{"tools":{}},"instructions":"Tervik links the user's machines into a )"
                           R"(circle. Use the workshop for reusable scripts and tools shared across machines; check )"
                           R"(it before writing a new helper. Never store secrets there.",)";
  // A version string sent by the client is given back as it is; 2025-06-18 stands in when there
  // are no params or, as in the last case, when the value is not a string.
  EXPECT_EQ(reply(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{)" + rest +
                R"("protocolVersion":"2024-11-05","serverInfo":{"name":"tervik","version":"0.3.3"}}})");
  EXPECT_EQ(reply(R"({"id":2,"method":"initialize"})"),
            R"({"id":2,"jsonrpc":"2.0","result":{)" + rest +
                R"("protocolVersion":"2025-06-18","serverInfo":{"name":"tervik","version":"0.3.3"}}})");
  EXPECT_THAT(reply(R"({"id":2,"method":"initialize","params":{"protocolVersion":3}})"),
              HasSubstr(R"("protocolVersion":"2025-06-18")"));
}

// Sorting applies to object members only. The tools array keeps an order of its own, in which
// workshop_list comes before services_list, so the names are compared as a sequence.
TEST_F(Mcp, ToolListInOrderWithSortedKeys) {
  auto text = reply(R"({"id":1,"method":"tools/list"})");
  auto v = json::from_json<json::Value>(text);
  std::vector<std::string> names;
  for (const auto& t : *v.find("result")->find("tools")->as_array()) names.push_back(*t.find("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"circle_status", "workshop_list", "workshop_read", "workshop_write",
                                             "workshop_run", "services_list", "sessions_list", "session_peek",
                                             "models_list"}));
  // One entry in full: description, inputSchema, name, and inside the schema properties, required,
  // type.
  EXPECT_THAT(text, HasSubstr(R"({"description":"Read a workshop file.","inputSchema":{"properties":{"path":)"
                              R"({"description":"Path inside the workshop, e.g. tools/deploy.sh","type":"string"}},)"
                              R"("required":["path"],"type":"object"},"name":"workshop_read"})"));
  // A tool without arguments still carries an empty properties object, but no "required" member.
  EXPECT_THAT(text, HasSubstr(R"("inputSchema":{"properties":{},"type":"object"},"name":"circle_status")"));
  EXPECT_THAT(text, HasSubstr(R"("args":{"items":{"type":"string"},"type":"array"},"path":{"type":"string"}})"));
  EXPECT_THAT(text, HasSubstr(R"("executable":{"description":"Mark as an executable script","type":"boolean"})"));
}

// A tool that fails still gives a JSON-RPC result, marked isError with the message as its text;
// the "error" member is not used for it.
TEST_F(Mcp, ToolCallsGiveResultsAndFailuresAsResults) {
  // The text keeps b before a, as the client wrote them, while the members of the reply around it
  // are sorted. The tool's JSON travels as a string, so its quotes are escaped.
  EXPECT_EQ(reply(R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"b":1,"a":"…"}}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"b\":1,\"a\":\"…\"}","type":"text"}]}})");
  // Left-out arguments reach the tool as an empty object, not as null.
  EXPECT_EQ(reply(R"({"id":1,"method":"tools/call","params":{"name":"echo"}})"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}]}})");
  // Without params the tool name is empty, which leaves the blank at the end of "unknown tool ".
  EXPECT_EQ(reply(R"({"id":2,"method":"tools/call"})"),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool ","type":"text"}],"isError":true}})");
  EXPECT_EQ(reply(R"({"id":3,"method":"tools/call","params":{"name":"workshop_read"}})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"missing argument 'path'","type":"text"}],)"
            R"("isError":true}})");
  // a/../b would resolve to plain b inside the folder, yet any such path with a ".." step in it is
  // refused by its form.
  EXPECT_THAT(
      reply(R"({"id":4,"method":"tools/call","params":{"name":"workshop_read","arguments":{"path":"a/../b"}}})"),
      HasSubstr(R"("text":"invalid path a/../b")"));
  EXPECT_THAT(reply(R"({"id":5,"method":"tools/call","params":{"name":"session_peek","arguments":{"session":"x"}}})"),
              HasSubstr(R"("text":"use machine/id")"));
  // The secret check comes before the daemon is asked.
  EXPECT_THAT(reply(R"({"id":6,"method":"tools/call","params":{"name":"workshop_write",)"
                    R"("arguments":{"path":"deploy.pem","content":"x"}}})"),
              HasSubstr(R"("text":"refused: 'deploy.pem' looks like a credentials file. Keep secrets out of the )"
                        R"(workshop (read them from the environment instead).")"));
  // Anything needing the daemon fails with the client's error, as a result.
  EXPECT_THAT(reply(R"({"id":7,"method":"tools/call","params":{"name":"workshop_list"}})"),
              HasSubstr(R"("isError":true)"));
}

// A line ends at \n and loses at most one \r before it: " c \r\r\n" gives " c \r", blanks
// included. An empty line is returned as an empty string, so it differs from the end of input, and
// a last line without \n still counts.
TEST_F(Mcp, LineReaderSplitsLinesAndRefusesNonUtf8) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string input = "a\r\nb\n\n c \r\r\nlast";
  // The text is small enough to sit in the pipe, so it can be written before a reader exists.
  // Closing the write end afterwards is what lets next_line see the end instead of waiting.
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  LineReader reader(p[0]);
  std::vector<std::string> lines;
  while (auto l = reader.next_line()) lines.push_back(*l);
  ::close(p[0]);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", " c \r", "last"}));

  ASSERT_EQ(::pipe(p), 0);
  // The byte 0xff occurs nowhere in valid UTF-8.
  ASSERT_EQ(::write(p[1], "ok\n\xff\n", 5), 5);
  ::close(p[1]);
  LineReader bad(p[0]);
  // The good line before the bad one is still delivered; the error comes only when the bad line's
  // turn is reached.
  EXPECT_EQ(bad.next_line(), "ok");
  EXPECT_THROW(bad.next_line(), Error);
  ::close(p[0]);
}

// Five input lines give three answers: the notification and the empty line add nothing, and the
// last request is answered although no newline ends it.
TEST_F(Mcp, LoopAnswersEveryRequestInOrderUntilInputEnds) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::string input =
      "{\"id\":1,\"method\":\"ping\"}\r\n"
      "{\"method\":\"notifications/initialized\"}\n"
      "\n"
      "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":[1]}}\n"
      "{\"id\":3,\"method\":\"ping\"}";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  // The loop returns because the input's write end is closed already. Its answers wait in the
  // second pipe, whose write end must be closed next, or the read loop below would never get its
  // 0.
  run([&] { return run_mcp_loop(call, in[0], out[1]); });
  ::close(out[1]);
  std::string written;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) written.append(buf, static_cast<std::size_t>(n));
  ::close(in[0]);
  ::close(out[0]);
  EXPECT_EQ(written,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"[1]\",\"type\":\"text\"}]}}\n"
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// Only the first id byte is set, so machines with different id_byte values have different ids. The
// slug equals the name, which is why the texts read "studio (studio)".
MachineView machine(const std::string& name, bool self, bool online, std::uint8_t id_byte) {
  MachineView m;
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = id_byte;
  m.id = MachineId(bytes);
  m.name = name;
  m.slug = name;
  m.is_self = self;
  m.online = online;
  return m;
}

TEST(McpTexts, CircleStatus) {
  StatusView status;
  status.me = machine("studio", true, true, 1);
  AgentsView agents;
  EXPECT_EQ(format_circle_status(status, agents), "This machine: studio (studio)\nNot in a circle.\n");

  CircleView circle;
  circle.name = "home";
  // The machine itself is listed among the members too and is told apart by is_self, giving "this
  // machine" instead of "online".
  circle.members = {machine("studio", true, true, 1), machine("air", false, true, 2), machine("old", false, false, 3)};
  status.circle = circle;
  MachineAgents here{machine("studio", true, true, 1), false, {}, {}};
  // codex has no path and a false flag after it, and it is missing from the agents list in the
  // text.
  here.adapters = {AdapterInfo{"claude-code", "Claude Code", "claude", "/bin/claude", true, {"native"}},
                   AdapterInfo{"codex", "Codex", "codex", std::nullopt, false, {}},
                   AdapterInfo{"opencode", "OpenCode", "opencode", "/bin/oc", true, {"native", "container"}}};
  MachineAgents air{machine("air", false, true, 2), false, {}, {}};
  agents.machines = {here, air};
  // `air` has an entry without adapters, so its list is empty but shown. `old` is offline and has
  // no entry at all; its line stops after "offline", with the trailing blank kept.
  EXPECT_EQ(format_circle_status(status, agents),
            "This machine: studio (studio)\n"
            "Circle: home\n"
            "- studio (studio) this machine agents: [claude-code, opencode]\n"
            "- air (air) online agents: [] (no remote sessions)\n"
            "- old (old) offline \n");
}

TEST(McpTexts, WorkshopServicesSessionsModels) {
  workshop::WorkshopView w;
  w.dir = "/w";
  w.entries = {{{"a.md", 1, 2, {}, false, 0, true, false, ""}, "studio"},
               {{"t/run.sh", 1, 3, {}, true, 0, true, false, ""}, "studio"},
               {{"t/new.sh", 1, 1, {}, true, 0, false, true, ""}, "air"}};
  // A blocked file does not show in the text.
  w.blocked = {{"k.pem", "credentials"}};
  EXPECT_EQ(format_workshop_list(w),
            "Workshop directory: /w\n- a.md (v2, by studio)\n- t/run.sh (v3, by studio) [executable, trusted]\n"
            "- t/new.sh (v1, by air) [executable, awaiting user approval]\n");

  ServicesView s;
  // One service of this machine's own and none from others still reads as nothing shared, since
  // the list is about remote services.
  s.local = {ServiceInfo{}};
  EXPECT_EQ(format_services(s), "No services are shared with this machine.\n");
  ServiceInfo web{"web", "127.0.0.1", 3000, {}, "manual", "http", std::nullopt};
  ServiceInfo db{"db", "127.0.0.1", 5432, {}, "manual", "tcp", std::nullopt};
  s.remote = {{machine("air", false, true, 2), {web, db}}};
  s.proxy_port = 7780;
  s.forwards = {ForwardView{machine("air", false, true, 2), "db", 15432, ""}};
  // An http service gets a URL on the proxy port, a tcp one the command that opens a local port.
  // The open forward has a line of its own and does not replace the hint for db.air.
  EXPECT_EQ(format_services(s),
            "- web.air (http) \u2192 http://web.air.localhost:7780\n"
            "- db.air (tcp) \u2192 run `tervik forward db.air` for a local port\n"
            "- forwarded: db.air on 127.0.0.1:15432\n");
  // Port 0 means there is no proxy to point at, so http services fall back to the forward command.
  s.proxy_port = 0;
  EXPECT_THAT(format_services(s), HasSubstr("- web.air (http) \u2192 run `tervik forward web.air` for a local port\n"));

  AgentsView agents;
  EXPECT_EQ(format_sessions(agents), "No agent sessions.\n");
  MachineAgents m{machine("air", false, true, 2), true, {}, {}};
  SessionInfo running;
  running.id = "0badf00d";
  running.adapter_name = "Claude Code";
  running.cwd = "~/app";
  SessionInfo done = running;
  done.id = "00000001";
  done.status = SessionExited{0};
  SessionInfo killed = running;
  killed.id = "00000002";
  // An exit without a code is printed as "?", which keeps it apart from exit code 0. The first
  // session shows that a default status means running.
  killed.status = SessionExited{std::nullopt};
  m.sessions = {running, done, killed};
  agents.machines = {m};
  EXPECT_EQ(format_sessions(agents),
            "- air/0badf00d Claude Code in ~/app [running]\n- air/00000001 Claude Code in ~/app [exited (0)]\n"
            "- air/00000002 Claude Code in ~/app [exited (?)]\n");

  ModelsView models;
  EXPECT_EQ(format_models(models), "OpenAI-compatible gateway: (disabled)\n");
  models.gateway_url = "http://127.0.0.1:7781/v1";
  models.models = {ModelRoute{"llama3", "llama3@air", "air", {}}};
  EXPECT_EQ(format_models(models),
            "OpenAI-compatible gateway: http://127.0.0.1:7781/v1\n- llama3 (also as llama3@air) on air\n");
}

TEST(McpTexts, OutputCapAndFormEncoding) {
  std::string big(70000, 'a');
  EXPECT_EQ(cap_tool_output(big), std::string(65536, 'a') + "\u2026 [truncated]");
  // 65535 letters and the first byte of é would fill the 65536-byte cap exactly. Cutting there
  // would split the letter, so it is dropped whole and 65535 bytes remain.
  std::string edge = std::string(65535, 'a') + "\u00e9" + "tail";  // the two-byte letter crosses the cap
  EXPECT_EQ(cap_tool_output(edge), std::string(65535, 'a') + "\u2026 [truncated]");
  EXPECT_EQ(cap_tool_output("ok\xff"), "ok\uFFFD");
  // Both encoders escape ~ and the slash and write é as its two UTF-8 bytes; they differ in the
  // blank, + in a form and %20 in a path.
  EXPECT_EQ(form_encode("my mac/0a b*-._~é"), "my+mac%2F0a+b*-._%7E%C3%A9");
  EXPECT_EQ(path_encode("my mac/0a b*-._~é"), "my%20mac%2F0a%20b*-._%7E%C3%A9");
}

class Scripts : public ::testing::Test {
 protected:
  // Each call overwrites the same s.sh, so a script must have ended before the next one is
  // written.
  std::string script(const std::string& body) {
    auto p = dir / "s.sh";
    // The stream is a temporary, closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // Must stay ahead of `dir`, which is initialized from it; members are set up in the order of
  // declaration.
  tervik::testing::TempDir tmp_{"tervik-mcp"};
  fs::path dir = tmp_.path();
};

TEST_F(Scripts, ExitStatusOutputsArgumentsAndFolder) {
  auto r = run_script(script("exit 3\n"), {}, dir.string(), std::chrono::seconds(10));
  EXPECT_EQ(format_script_run(r), "exit status: 3\n--- stdout\n\n--- stderr\n");
  // "two words" must arrive as one argument, pwd shows the working folder, and `read` fails
  // because the script gets no input, which puts no-input on stderr.
  r = run_script(script("printf '%s|' \"$@\"; pwd; read x || echo no-input >&2\n"), {"x", "two words"}, dir.string(),
                 std::chrono::seconds(10));
  // canonical resolves symbolic links, which may lie on the way to a temporary folder. The empty
  // line comes from pwd's own newline plus the one the format adds before the stderr heading.
  EXPECT_EQ(format_script_run(r),
            "exit status: 0\n--- stdout\nx|two words|" + fs::canonical(dir).string() + "\n\n--- stderr\nno-input\n");
  // $$ is the shell's own process id, so the script dies by a signal and has no exit code to
  // report.
  r = run_script(script("kill -9 $$\n"), {}, dir.string(), std::chrono::seconds(10));
  EXPECT_THAT(format_script_run(r), StartsWith("exit status: signal\n"));
  // Each stream has its own cap: 70000 and 70001 bytes both shrink to 65536 and a marker, so a
  // long stdout takes no room from stderr.
  r = run_script(script("head -c 70000 /dev/zero | tr '\\0' a; head -c 70001 /dev/zero | tr '\\0' b >&2\n"), {},
                 dir.string(), std::chrono::seconds(10));
  std::string text = format_script_run(r);
  EXPECT_THAT(text, HasSubstr("--- stdout\n" + std::string(65536, 'a') + "\u2026 [truncated]\n--- stderr\n" +
                              std::string(65536, 'b') + "\u2026 [truncated]"));
}

TEST_F(Scripts, TimeLimitKillsTheScriptAndWhatItStarted) {
  auto pid_file = dir / "child.pid";
  auto started = std::chrono::steady_clock::now();
  // The script writes down the id of its background sleep ($!) and then waits for it, so without
  // the limit this call would last 300 seconds.
  auto r = run_script(script("sleep 300 &\necho $! > " + pid_file.string() + "\nwait\n"), {}, dir.string(),
                      std::chrono::milliseconds(500));
  EXPECT_TRUE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  // A failed read leaves 0, and kill with 0 would address the test's own process group, so the
  // test must stop here in that case.
  ASSERT_GT(child, 0);
  // The background child went with the script's process group.
  bool gone = false;
  // A killed process keeps its id until it is reaped, so the check is repeated, 200 times 10 ms or
  // about two seconds at most.
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled.
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// A program that cannot be started is an Error, not an exit status, so it stays distinct from a
// script that ran and failed.
TEST_F(Scripts, AProgramThatCannotStartFails) {
  EXPECT_THROW(run_script((dir / "missing").string(), {}, dir.string(), std::chrono::seconds(5)), Error);
}

}  // namespace
}  // namespace tervik
