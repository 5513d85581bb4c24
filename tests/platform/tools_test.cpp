/*
 * Exercises the tool runner with real child processes, and the table that maps tools to paths.
 * Most tests write a small shell script into a temporary folder, pass it to run_tool with
 * arguments and a time limit, and inspect the returned ToolResult. A program that cannot be
 * started gives an Error instead of a result. The path tests run nothing: they compare the table
 * with fixed values and check that ToolOverride objects nest and undo themselves at the end of
 * their scope.
 */
#include "core/platform/tools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ToolsTest : public ::testing::Test {
 protected:
  // An executable shell script named `name` with `body`.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    // The stream is a temporary, closed before the script is run; an open writer would make Linux
    // refuse to execute it.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // State letter of a process in /proc, 0 when it is gone.
  static char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A process that is gone has no stat file, so the read fails and the answer is 0.
    if (!std::getline(in, line)) return 0;
    // The command name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the reliable mark. In "12 (a) b) S 1" the state S is two characters after it.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
  }

  tervik::testing::TempDir tmp_{"tervik-tools"};
  fs::path dir_ = tmp_.path();
};

TEST_F(ToolsTest, ExitStatusesAndOutput) {
  struct Case {
    std::string body;
    int exit_code;
    int signal;
    std::string out;
    std::string err;
  };
  // A tool ended by a signal has exit code -1 and the signal number; one that exits by itself has
  // signal 0. The cat case would hang until the limit if standard input stayed open on a terminal.
  const Case cases[] = {
      {"exit 0", 0, 0, "", ""},
      {"exit 3", 3, 0, "", ""},
      {"printf out; printf err >&2; exit 1", 1, 0, "out", "err"},
      {"kill -TERM $$", -1, SIGTERM, "", ""},
      {"cat; echo done", 0, 0, "done\n", ""},  // standard input is /dev/null, not the test's
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own script file: t0, t1 and so on.
    const ToolResult r = run_tool(script("t" + std::to_string(n++), c.body), {}, 10s);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.body;
    EXPECT_EQ(r.signal, c.signal) << c.body;
    EXPECT_EQ(r.out, c.out) << c.body;
    EXPECT_EQ(r.err, c.err) << c.body;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.succeeded(), c.exit_code == 0) << c.body;
  }
}

TEST_F(ToolsTest, ArgumentsArePassedAsTheyAreWithoutAShell) {
  // Brackets around each argument make its borders visible: "a b" stays one argument, the empty
  // one shows as [], and $HOME and * come back unexpanded.
  const fs::path echo = script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  const ToolResult r = run_tool(echo, {"a b", "$HOME", "; rm -rf x", "", "*"}, 10s);
  EXPECT_EQ(r.out, "[a b][$HOME][; rm -rf x][][*]");
}

TEST_F(ToolsTest, LargeOutputOnBothStreams) {
  // Both amounts are far larger than a pipe holds, and standard output is filled before anything
  // goes to standard error. A runner that read one stream to its end before the other, or waited
  // for the exit before reading, could block for ever.
  const ToolResult r =
      run_tool(script("big", "head -c 1000000 /dev/zero; head -c 700000 /dev/zero >&2; exit 0"), {}, 20s);
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out.size(), 1000000u);
  EXPECT_EQ(r.err.size(), 700000u);
}

TEST_F(ToolsTest, TimeoutKillsTheToolAndWhatItStarted) {
  const fs::path pidfile = dir_ / "child.pid";
  // The script records the pid of a background sleep and then stays alive in a second one, so
  // there are two generations of processes to kill when the 300 ms are over.
  const fs::path hang = script("hang", "/bin/sleep 60 & echo $! > '" + pidfile.string() + "'; /bin/sleep 60");
  const auto start = std::chrono::steady_clock::now();
  const ToolResult r = run_tool(hang, {}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(r.signal, SIGKILL);

  // The background sleep went too (a zombie under a non-reaping init is dead).
  pid_t child = 0;
  std::ifstream(pidfile) >> child;
  // A missing or empty pid file leaves 0 here, which is no process to look up.
  ASSERT_GT(child, 0);
  char state = 'R';
  // Death is not instant after the kill, so the state is polled for up to 200 times 10 ms, about 2
  // s. Starting at 'R' makes sure that /proc is read at least once.
  for (int i = 0; i < 200 && state != 0 && state != 'Z'; ++i) {
    std::this_thread::sleep_for(10ms);
    state = process_state(child);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << "state " << state;

  // A tool that exits quickly is not affected by a long limit.
  EXPECT_TRUE(run_tool(script("quick", "exit 0"), {}, 60s).succeeded());
}

TEST_F(ToolsTest, ChildGetsDefaultSigpipeAndNoStrayDescriptors) {
  // The caller ignores SIGPIPE (as tervik does); the child must not inherit that.
  struct sigaction ignore {
  }, old{};
  // Unlike a handler, an ignored signal stays ignored across exec, so the runner has to set the
  // default again in the child.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // If the child inherited the ignored signal, its kill would do nothing and "survived" would
  // appear in the output.
  const ToolResult r = run_tool(script("pipe", "kill -PIPE $$; echo survived"), {}, 10s);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.out, "");

  // A descriptor opened without close-on-exec stays in this process only.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the copy, and the fixed number 57 is one the script can look
  // for under its own /proc entry.
  ASSERT_EQ(::dup2(fd, 57), 57);
  const ToolResult fds = run_tool(script("fds", "[ -e /proc/$$/fd/57 ] && echo open || echo closed"), {}, 10s);
  ::close(57);
  ::close(fd);
  EXPECT_EQ(fds.out, "closed\n");
}

TEST_F(ToolsTest, ProgramsThatCannotStart) {
  struct Case {
    fs::path program;
    std::string text;
  };
  // Written without the execute permission, so starting it fails although the file exists.
  const fs::path not_exec = dir_ / "plain";
  std::ofstream(not_exec) << "#!/bin/sh\nexit 0\n";
  const Case cases[] = {
      {dir_ / "missing", "No such file or directory (os error 2)"},
      {not_exec, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    try {
      run_tool(c.program, {}, 5s);
      ADD_FAILURE() << c.program;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

TEST_F(ToolsTest, TableAndOverrides) {
  struct Case {
    Tool tool;
    const char* name;
    const char* path;
  };
  // These are the paths without an override. docker is a bare name, not an absolute path.
  const Case cases[] = {
      {Tool::scutil, "scutil", "/usr/sbin/scutil"},
      {Tool::hostname, "hostname", "/bin/hostname"},
      {Tool::dscl, "dscl", "/usr/bin/dscl"},
      {Tool::launchctl, "launchctl", "/bin/launchctl"},
      {Tool::id, "id", "/usr/bin/id"},
      {Tool::open, "open", "/usr/bin/open"},
      {Tool::tar, "tar", "/usr/bin/tar"},
      {Tool::ditto, "ditto", "/usr/bin/ditto"},
      {Tool::plutil, "plutil", "/usr/bin/plutil"},
      {Tool::codesign, "codesign", "/usr/bin/codesign"},
      {Tool::sh, "sh", "/bin/sh"},
      {Tool::kill, "kill", "/bin/kill"},
      {Tool::sleep, "sleep", "/bin/sleep"},
      {Tool::docker, "docker", "docker"},
      {Tool::lsof, "lsof", "/usr/sbin/lsof"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_name(c.tool), c.name);
    EXPECT_EQ(tool_path(c.tool), fs::path(c.path));
  }
  EXPECT_TRUE(tool_path(Tool::lsregister).string().ends_with("/lsregister"));

  {
    ToolOverride outer(Tool::launchctl, "/fake/one");
    EXPECT_EQ(tool_path(Tool::launchctl), fs::path("/fake/one"));
    {
      // An inner override hides the outer one, and its end brings back /fake/one rather than the
      // default. default_tool_path() looks past both, and other tools such as id keep their paths.
      ToolOverride inner(Tool::launchctl, "/fake/two");
      EXPECT_EQ(tool_path(Tool::launchctl), fs::path("/fake/two"));
      EXPECT_EQ(default_tool_path(Tool::launchctl), fs::path("/bin/launchctl"));
    }
    EXPECT_EQ(tool_path(Tool::launchctl), fs::path("/fake/one"));
    EXPECT_EQ(tool_path(Tool::id), fs::path("/usr/bin/id"));
  }
  EXPECT_EQ(tool_path(Tool::launchctl), fs::path("/bin/launchctl"));
}

}  // namespace
}  // namespace tervik::platform
