// `tervik mcp` as an agent runs it: JSON-RPC lines on its standard input and
// output against a real daemon, every tool with its exact reply, and
// standard output carrying protocol lines only.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/hash.hpp"
#include "core/util/json.hpp"
#include "core/util/json_value.hpp"
#include "core/workshop/views.hpp"
#include "tests/e2e/circle_fixture.hpp"
#include "tests/support/fake_agents.hpp"

namespace tervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A running `tervik mcp` with pipes on its standard input and output.
class McpProcess {
 public:
  // Forks and swaps the child's image for the real binary. Two pipes carry its input and output,
  // and its standard error goes to a file under the home, so log text can never mix with the
  // replies that line() reads.
  explicit McpProcess(e2e::Home& home) : err_(home.root() / "mcp.err") {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(e, 2);
      // The descriptors now live on as 0, 1 and 2, so the originals go. A copy of in[1] left open
      // here would keep the child's own input pipe writable, and it would never see end of input
      // after close_input().
      for (int fd : {in[0], in[1], out[0], out[1], e}) ::close(fd);
      std::vector<std::string> envs;
      // The child gets exactly the variables of the home, nothing inherited from the test runner.
      // The strings are all built before any pointer to them is taken below, because a growing
      // vector would move them and leave such pointers dangling.
      for (auto& [k, v] : home.env) envs.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& s : envs) envp.push_back(s.data());
      envp.push_back(nullptr);
      const char* argv[] = {TERVIK_BINARY, "mcp", nullptr};
      ::execve(TERVIK_BINARY, const_cast<char**>(argv), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the write end of the child's input and the read end of its output. The
    // opposite ends are closed above, so that read() reports end of file once the child is gone.
    in_ = in[1];
    out_ = out[0];
  }
  ~McpProcess() {
    close_input();
    if (out_ >= 0) ::close(out_);
    // A set status_ means wait() has already reaped the child. Its pid may then belong to another
    // process, so it is neither signalled nor waited for again.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    // Writes the line and its newline in one call. ASSERT_EQ returns only from this void function,
    // so a failed write is recorded but the calling test goes on.
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line of standard output, or "<timeout>" / "<eof>".
  std::string line(std::chrono::milliseconds limit = 60s) {
    // One deadline covers the whole call, however many partial reads it takes to complete a line.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto lf = buffer_.find('\n');
      // Buffered lines are served before the pipe is read. If one read brings "a\nb\n", this call
      // returns "a" and the next returns "b" without polling.
      if (lf != std::string::npos) {
        std::string l = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides whether
      // to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // At the end of the stream an unterminated rest is handed out once as a line, and the next
      // call returns "<eof>". A failed read counts as the end too.
      if (n <= 0) return buffer_.empty() ? "<eof>" : std::exchange(buffer_, "");
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Sends a request and returns its reply line.
  std::string call(const std::string& request) {
    // Relies on one reply per request, in order. A notification has no reply, so it must go
    // through send(), or line() would wait out its limit.
    send(request);
    return line();
  }
  // The text of a tools/call reply, and whether it is an error.
  std::pair<std::string, bool> tool(const std::string& name, const std::string& arguments = "{}") {
    // The name and arguments are pasted in as they are, so the arguments must already be valid
    // JSON. The id is raised first, which makes 101 the first one used.
    std::string reply =
        call(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) + R"(,"method":"tools/call","params":{"name":")" +
             name + R"(","arguments":)" + arguments + "}}");
    auto v = json::from_json<json::Value>(reply);
    const json::Value* result = v.find("result");
    // A protocol error has no result. The whole reply becomes the text, so a failed comparison in
    // a test shows what came back.
    if (!result) return {"<no result: " + reply + ">", true};
    const json::Value* content = result->find("content");
    // Takes the first content item only and expects it to be there with a string "text".
    std::string text = *(*content->as_array())[0].find("text")->as_string();
    // The presence of the key decides, whatever its value: successful replies leave isError out.
    return {text, result->find("isError") != nullptr};
  }
  // The child reads this as end of input. Resetting in_ to -1 lets the destructor call it again
  // after a test has done so.
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Polls without blocking, so a child that hangs gives an empty result instead of stalling the
  // test run. Call it once: after the child is reaped there is nothing left to wait for.
  std::optional<int> wait(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // Follows the shell convention for a death by signal, so SIGKILL (9) comes out as 137 and
        // cannot be mistaken for exit status 0.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  std::string err() const { return e2e::slurp(err_); }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  // Starts well above the ids that the tests write by hand, such as 0, 1, 9 and 10.
  int id_ = 100;
  // Set only by wait(). Empty tells the destructor that the child still has to be killed and
  // reaped.
  std::optional<int> status_;
};

TEST(McpE2E, EveryToolOverStandardInputAndOutput) {
  e2e::TestDaemon d("studio");
  ASSERT_NO_FATAL_FAILURE(d.start());
  fs::path dir = d.home.data() / "Workshop";
  McpProcess mcp(d.home);

  std::string init =
      mcp.call(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
               R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})");
  // The start and the end of the reply are checked separately, which leaves the wording of the
  // instructions between them free to change.
  EXPECT_THAT(init, StartsWith(R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":")"));
  EXPECT_THAT(init, HasSubstr(R"("protocolVersion":"2025-03-26","serverInfo":{"name":"tervik","version":"0.3.3"}}})"));
  // Sent without reading. Were this notification answered, the ping below would receive that
  // answer and its comparison would fail.
  mcp.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(mcp.call(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"), R"({"id":"p","jsonrpc":"2.0","result":{}})");
  EXPECT_THAT(mcp.call(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), HasSubstr(R"("name":"models_list")"));

  EXPECT_EQ(mcp.tool("circle_status"),
            std::make_pair(std::string("This machine: studio (studio)\nNot in a circle.\n"), false));
  EXPECT_EQ(mcp.tool("workshop_list"), std::make_pair("Workshop directory: " + dir.string() + "\n", false));
  EXPECT_EQ(mcp.tool("sessions_list"), std::make_pair(std::string("No agent sessions.\n"), false));

  // Writing syncs at once; the file is listed, readable and, marked
  // executable and written here, runnable.
  EXPECT_EQ(
      mcp.tool(
          "workshop_write",
          R"({"path":"tools/hello.sh","content":"#!/bin/sh\necho \"hi $1\"\necho err >&2\nexit 4\n","executable":true})"),
      std::make_pair(std::string("saved tools/hello.sh; it is syncing to the circle"), false));
  EXPECT_EQ(mcp.tool("workshop_write", R"({"path":"notes/a.md","content":"caf\u00e9\n","executable":"true"})").second,
            false);
  struct stat st {};
  ::stat((dir / "notes/a.md").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0111, 0u);  // "true" as a string is no request for an executable
  // Rewriting a file keeps its permission bits.
  fs::permissions(dir / "notes/a.md", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The same content is written again, and the listing below still shows v1, so an unchanged
  // rewrite makes no new version.
  EXPECT_EQ(mcp.tool("workshop_write", R"({"path":"notes/a.md","content":"caf\u00e9\n"})").second, false);
  ::stat((dir / "notes/a.md").c_str(), &st);
  // The mask drops the file type bits and keeps the permissions: 0640 is read and write for the
  // owner and read for the group, as set above.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(
      mcp.tool("workshop_list"),
      std::make_pair("Workshop directory: " + dir.string() +
                         "\n- notes/a.md (v1, by studio)\n- tools/hello.sh (v1, by studio) [executable, trusted]\n",
                     false));
  EXPECT_EQ(mcp.tool("workshop_read", R"({"path":"notes/a.md"})"), std::make_pair(std::string("café\n"), false));
  // The script prints $1, and that is "there", so the number before it was left out, not turned
  // into text. Exit status 4 belongs to the script and is reported in the text: the tool call
  // itself succeeded.
  EXPECT_EQ(mcp.tool("workshop_run", R"({"path":"tools/hello.sh","args":[1,"there",null]})"),
            std::make_pair(std::string("exit status: 4\n--- stdout\nhi there\n\n--- stderr\nerr\n"), false));

  // Refusals come back as tool errors.
  EXPECT_EQ(mcp.tool("workshop_write", R"({"path":"cfg.txt","content":"password = \"hunter2hunter2\""})"),
            std::make_pair(std::string("refused: contains what looks like a hard-coded credential. Keep secrets out of "
                                       "the workshop (read them from the environment instead)."),
                           true));
  // The refusal has to come before anything reaches the disk.
  EXPECT_FALSE(fs::exists(dir / "cfg.txt"));
  EXPECT_EQ(mcp.tool("workshop_run", R"({"path":"notes/a.md"})"),
            std::make_pair(std::string("notes/a.md is not executable"), true));
  EXPECT_EQ(mcp.tool("workshop_run", R"({"path":"none.sh"})"),
            std::make_pair(std::string("no workshop file none.sh"), true));
  EXPECT_EQ(mcp.tool("workshop_read", R"({"path":"none.md"})").second, true);
  EXPECT_THAT(mcp.tool("workshop_read", R"({"path":"none.md"})").first, StartsWith("reading none.md: No such file"));
  EXPECT_EQ(mcp.tool("nope"), std::make_pair(std::string("unknown tool nope"), true));
  EXPECT_EQ(mcp.tool("session_peek", R"({"session":"self/0badf00d"})").second, true);

  // Changed on disk after it was trusted: not run until the scan signs it.
  { std::ofstream(dir / "tools/hello.sh", std::ios::app) << "echo extra\n"; }
  // The append changed the content but not the executable bit, so this refusal rests on the
  // content, unlike the one for notes/a.md above.
  EXPECT_EQ(
      mcp.tool("workshop_run", R"({"path":"tools/hello.sh"})"),
      std::make_pair(std::string("tools/hello.sh has changed on disk since it was trusted; review it again"), true));

  // The services and models tools answer with a tool result either way
  // (their texts are checked where their routes are).
  for (const char* t : {"services_list", "models_list"}) {
    // "<no result" is the marker tool() returns for a protocol error. Any tool result passes, even
    // one flagged as an error.
    EXPECT_THAT(mcp.tool(t).first, ::testing::Not(StartsWith("<no result"))) << t;
  }

  mcp.close_input();
  // Also shows that no stray line was left over: an extra reply to any earlier call would turn up
  // here instead.
  EXPECT_EQ(mcp.line(), "<eof>");
  EXPECT_EQ(mcp.wait(), 0);
}

TEST(McpE2E, WorkshopFilesAreNotReachedThroughASymlinkedFolder) {
  e2e::TestDaemon d("studio");
  ASSERT_NO_FATAL_FAILURE(d.start());
  fs::path dir = d.home.data() / "Workshop";
  fs::path outside = d.home.root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret-notes.md") << "not in the workshop\n";
  // The link lies inside the workshop but its target does not, so "out/x.md" looks like an
  // ordinary relative path until the folders on the way are examined.
  fs::create_directory_symlink(outside, dir / "out");
  McpProcess mcp(d.home);

  // Nothing would sync a file written there, so it is refused, not "saved".
  EXPECT_EQ(mcp.tool("workshop_write", R"({"path":"out/x.md","content":"hi"})"),
            std::make_pair(std::string("out/x.md is reached through the symbolic link out"), true));
  // Looks at the target itself, since a write through the link would have landed there.
  EXPECT_FALSE(fs::exists(outside / "x.md"));
  EXPECT_EQ(mcp.tool("workshop_read", R"({"path":"out/secret-notes.md"})"),
            std::make_pair(std::string("reading out/secret-notes.md: out/secret-notes.md is reached through the "
                                       "symbolic link out"),
                           true));
  // Real folders are created as before.
  EXPECT_EQ(mcp.tool("workshop_write", R"({"path":"in/deep/x.md","content":"hi"})").second, false);
  EXPECT_EQ(e2e::slurp(dir / "in/deep/x.md"), "hi");
}

// An agent that writes into the workshop of a machine that does not share
// it is told so, not that the file is syncing to the circle.
TEST(McpE2E, WorkshopWriteSaysWhenThisMachineDoesNotShare) {
  e2e::TestDaemon d("studio");
  fs::create_directories(d.home.data());
  // Has to be on disk before the daemon starts below. The temporary stream is flushed and closed
  // at the end of this statement.
  std::ofstream(d.home.data() / "config.json") << R"({"workshop_enabled": false})";
  ASSERT_NO_FATAL_FAILURE(d.start());
  McpProcess mcp(d.home);
  // Not sharing is no error: the file is saved, and only the note after the semicolon differs from
  // the usual reply.
  EXPECT_EQ(mcp.tool("workshop_write", R"({"path":"notes/a.md","content":"hi"})"),
            std::make_pair("saved notes/a.md; " + std::string(workshop::NOT_SHARED_NOTE), false));
  // Asks the daemon for the directory it really uses, then reads the file from there.
  auto view = json::from_json<workshop::WorkshopView>(d.call("GET", "/v1/workshop").body);
  EXPECT_EQ(e2e::slurp(fs::path(view.dir) / "notes/a.md"), "hi");
}

TEST(McpE2E, SessionPeekFindsAMachineWhoseNameHasABlank) {
  e2e::TestDaemon d("Studio Mac");
  d.home.env["SHELL"] = "/bin/sh";
  tervik::testing::FakeAgents fake_agents(d.home.root());
  // The agent prints one line and then sleeps, so it is still running while the test peeks at it.
  fake_agents.add("claude-code", "agent.sh", "#!/bin/sh\necho hello from the peeked agent\nsleep 60\n");
  fake_agents.write_config(d.home.data());
  ASSERT_NO_FATAL_FAILURE(d.start());
  auto started = d.home.run({"agent", "start", "claude-code", "--detach", "--cwd", d.home.root().string()});
  ASSERT_EQ(started.status, 0) << started.err;
  std::smatch m;
  // Expects the output to end in a slash, eight hex digits and a newline. The match refers into
  // started.out, so that string must stay alive until the id is copied below.
  ASSERT_TRUE(std::regex_search(started.out, m, std::regex("/([0-9a-f]{8})\n$"))) << started.out;
  std::string id = m[1];

  McpProcess mcp(d.home);
  std::pair<std::string, bool> peek;
  // The session exists before its output does, so the peek is repeated, with pauses adding up to
  // about ten seconds. The last reply is what the checks below see.
  for (int i = 0; i < 100; ++i) {
    peek = mcp.tool("session_peek", R"({"session":"Studio Mac/)" + id + R"("})");
    if (peek.first.find("hello from the peeked agent") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(peek.second) << peek.first;
  EXPECT_THAT(peek.first, HasSubstr("hello from the peeked agent"));
  // The blank of the id part travels the same way.
  EXPECT_EQ(mcp.tool("session_peek", R"({"session":"Studio Mac/no such"})"),
            std::make_pair(std::string("no session 'no such'"), true));
  // Ends the agent now, as its sleep would otherwise outlast the test.
  d.home.run({"agent", "stop", "Studio Mac/" + id});
}

TEST(McpE2E, StandardOutputCarriesProtocolLinesOnly) {
  // No daemon runs: `mcp` starts one and says so on standard error.
  e2e::TestDaemon d("studio");
  McpProcess mcp(d.home);
  // All three requests are sent before any reply is read, and the input is then closed. The
  // process must still answer everything it received before the end of input.
  mcp.send("this is not json");
  mcp.send(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"sessions_list"}})");
  mcp.send(R"({"jsonrpc":"2.0","id":10,"method":"nope"})");
  mcp.close_input();
  std::vector<std::string> lines;
  // Stops on a timeout as well, so a hanging process shows up as missing lines in the comparison
  // below.
  for (std::string l = mcp.line(); l != "<eof>" && l != "<timeout>"; l = mcp.line()) lines.push_back(l);
  // Replies come in the order of the requests. The unreadable line gets a null id, since none
  // could be taken from it, and it does not stop the ones after it.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})",
                R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"No agent sessions.\n","type":"text"}]}})",
                R"({"error":{"code":-32601,"message":"method not found: nope"},"id":10,"jsonrpc":"2.0"})"}));
  EXPECT_EQ(mcp.wait(), 0);
  // Read after the process has ended, so the file holds everything it wrote.
  EXPECT_THAT(mcp.err(), HasSubstr("started the Tervik daemon"));
  // Stop the daemon that `mcp` started.
  EXPECT_EQ(d.home.run({"stop"}).status, 0);
}

}  // namespace
}  // namespace tervik
