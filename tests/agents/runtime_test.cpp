/*
 * Checks how an agent's program and arguments become a terminal command, either through the login
 * shell or inside a container, and the helpers for that: quoting, finding the login shell and
 * running a tool with a time limit. The two command line tests compare the built command as data
 * and start nothing. Quoting and bounded runs use the real /bin/sh, and small scripts in a
 * temporary directory play the container tool. The command tests set SHELL for their own duration
 * because the result depends on it.
 */
#include "core/agents/runtime.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/platform/bounded_run.hpp"
#include "core/platform/login_shell.hpp"
#include "core/util/error.hpp"
#include "support.hpp"

using tervik::agents::AgentAdapterPtr;
using tervik::agents::builtin_adapters;
using tervik::agents::ContainerRuntime;
using tervik::agents::NativeRuntime;
using tervik::agents::PtyCommand;
using tervik::agents::shell_quote;

using tervik::platform::BoundedRun;
using tervik::platform::DEFAULT_LOGIN_SHELL;
using tervik::platform::login_shell;
using tervik::platform::parse_dscl_user_shell;
using tervik::platform::run_bounded;

namespace tervik {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// An unknown id gives a null pointer, so the tests must use the exact built-in ids.
AgentAdapterPtr adapter(const std::string& id) {
  for (const auto& a : builtin_adapters())
    if (a->id() == id) return a;
  return nullptr;
}

// What /bin/sh makes of `word` put into a script as it stands.
std::string sh_echo(const std::string& word) {
  // printf repeats its format for each argument, so each word ends in a bar: an unquoted "a b"
  // would come back as "a|b|" instead of "a b|".
  BoundedRun r = run_bounded("/bin/sh", {"-c", "printf '%s|' " + word}, std::chrono::seconds(5));
  return r.output;
}

TEST(ShellQuote, EveryTextStaysOneLiteralWord) {
  // Each text holds something the shell would treat specially if it were not quoted: spaces,
  // quotes, substitutions, separators, globs. The touch command would leave a file behind if it
  // ran, which is looked for after the loop.
  const std::vector<std::string> texts = {
      "plain",       "",
      "it's",        "''",
      "a b  c",      "$(touch /tmp/tervik-quote-pwned)",
      "`id`",        "$HOME",
      "line\nbreak", "semi; echo no",
      "back\\slash", "\"double\"",
      "*",           "~",
      "-n",          "'; exit 3; '",
  };
  for (const auto& t : texts) {
    EXPECT_EQ(sh_echo(shell_quote(t)), t + "|") << t;
  }
  // Nothing can be escaped inside single quotes, so the quoting closes them, adds an escaped quote
  // and opens them again.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_FALSE(std::filesystem::exists("/tmp/tervik-quote-pwned"));
}

TEST(NativeRuntime, RunsTheProgramThroughTheLoginShell) {
  ScopedEnv shell("SHELL", "/bin/testshell");
  NativeRuntime native;
  PtyCommand cmd = native.build_command({"claude", {"a", "b c"}, "/work/dir", adapter("claude-code")});
  // The word after the -c script becomes $0 and the rest "$@", so "b c" stays one argument without
  // being quoted into the script. exec makes the agent take the shell's place instead of running
  // below it.
  PtyCommand expected{"/bin/testshell",
                      {"-l", "-i", "-c", "exec \"$0\" \"$@\"", "claude", "a", "b c"},
                      "/work/dir",
                      {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERVIK_SESSION", "1"}}};
  EXPECT_EQ(cmd, expected);
  EXPECT_TRUE(native.is_available());
  EXPECT_EQ(native.name(), "native");
}

TEST(ContainerRuntime, BuildsTheExactCommandLine) {
  ScopedEnv shell("SHELL", "/bin/testshell");
  // The two key names reach the tool as a bare -e NAME, which takes the value from the tool's
  // environment and keeps it off the command line.
  ContainerRuntime rt("/opt/fake/docker", "node:22-alpine", {"ANTHROPIC_API_KEY", "OPENAI_API_KEY"});
  // The override "/host/codex" is a host program and is not used inside.
  PtyCommand cmd = rt.build_command({"/host/codex", {"it's"}, "/src/app", adapter("codex")});
  // Installs the agent only if the image lacks it. Unlike in the outer shell, the arguments become
  // part of the script text here, so they have to be quoted.
  const std::string script =
      "command -v codex >/dev/null 2>&1 || { echo 'tervik: installing codex...'; npm install -g "
      "@openai/codex >/dev/null; }; exec codex 'it'\\''s'";
  // The outer shell is a login shell but not an interactive one: -i is absent, unlike in the
  // native command.
  PtyCommand expected{"/bin/testshell",
                      {"-l",
                       "-c",
                       "exec \"$0\" \"$@\"",
                       "/opt/fake/docker",
                       "run",
                       "--rm",
                       "-it",
                       "-e",
                       "TERM=xterm-256color",
                       "-e",
                       "ANTHROPIC_API_KEY",
                       "-e",
                       "OPENAI_API_KEY",
                       "-v",
                       "/src/app:/workspace",
                       "-w",
                       "/workspace",
                       "node:22-alpine",
                       "sh",
                       "-c",
                       script},
                      "/src/app",
                      {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERVIK_SESSION", "1"}}};
  // Compared field by field, so a failure names the part that differs.
  EXPECT_EQ(cmd.program, expected.program);
  EXPECT_EQ(cmd.args, expected.args);
  EXPECT_EQ(cmd.cwd, expected.cwd);
  EXPECT_EQ(cmd.env, expected.env);

  std::string bare = ContainerRuntime::container_script(*adapter("claude-code"), {});
  // "exec claude " is 12 characters long, counting the space that stays when there are no
  // arguments.
  EXPECT_EQ(bare.substr(bare.size() - 12), "exec claude ");

  // FAIL is reached only if the build returns normally; an adapter without an install command has
  // to be refused with an Error.
  try {
    rt.build_command({"agy", {}, "/src", adapter("antigravity")});
    FAIL() << "antigravity has no install command";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "Antigravity CLI cannot run in a container yet");
  }
}

TEST(ContainerRuntime, AvailabilityIsCheckedOnceAMinuteAndBoundedInTime) {
  TempDir dir;
  std::string log = (dir.path() / "calls").string();
  // Appends its arguments to a log, one line per call, so the number of lines tells how often the
  // tool was really run.
  std::string ok = dir.script("docker-ok", "#!/bin/sh\necho \"$*\" >> " + log + "\nexit 0\n");
  ContainerRuntime good(ok, "img", {});
  EXPECT_TRUE(good.is_available());
  // Asked again at once, the runtime must answer from its first check, which leaves a single line
  // in the log.
  EXPECT_TRUE(good.is_available());
  std::ifstream in(log);
  std::string line, all;
  int calls = 0;
  while (std::getline(in, line)) ++calls, all = line;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(all, "version --format {{.Server.Version}}");

  ContainerRuntime failing(dir.script("docker-down", "#!/bin/sh\nexit 1\n"), "img", {});
  EXPECT_FALSE(failing.is_available());
  // A tool that cannot be started counts as unavailable and does not throw.
  ContainerRuntime missing((dir.path() / "nothing-here").string(), "img", {});
  EXPECT_FALSE(missing.is_available());

  // A tool that never answers makes the runtime unavailable within the limit.
  ContainerRuntime hung(dir.script("docker-hung", "#!/bin/sh\nsleep 60\n"), "img", {}, std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hung.is_available());
  // Five seconds leaves room for a slow machine, yet is far below the script's sleep of 60.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(LoginShell, FallsBackThroughTheDirectoryToTheDefault) {
  {
    ScopedEnv shell("SHELL", "/bin/fish");
    EXPECT_EQ(login_shell(), "/bin/fish");
  }
  {
    // An empty SHELL counts as unset, and without USER there is no name to look up, which leaves
    // the default.
    ScopedEnv shell("SHELL", "");
    ScopedEnv user("USER", std::nullopt);
    EXPECT_EQ(login_shell(), DEFAULT_LOGIN_SHELL);
  }
  {
    ScopedEnv shell("SHELL", std::nullopt);
    ScopedEnv user("USER", "someone");
    // What the lookup finds depends on the machine, so only an absolute path is required.
    std::string s = login_shell();
    EXPECT_EQ(s.front(), '/');
  }
  // Just an absolute path after the key is accepted. A bare "bash", an error text and empty output
  // all give an empty string.
  EXPECT_EQ(parse_dscl_user_shell("UserShell: /bin/bash\n"), "/bin/bash");
  EXPECT_EQ(parse_dscl_user_shell("UserShell: bash\n"), "");
  EXPECT_EQ(parse_dscl_user_shell("No such key: UserShell"), "");
  EXPECT_EQ(parse_dscl_user_shell(""), "");
}

TEST(BoundedRun, CapturesOutputAndKillsWhatOverstays) {
  // Only standard output is captured; "err" must not appear in the result.
  BoundedRun r = run_bounded("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}, std::chrono::seconds(5));
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_EQ(r.output, "out\n");

  // The background child keeps the pipe open; the limit still ends the run.
  auto start = std::chrono::steady_clock::now();
  BoundedRun hung = run_bounded("/bin/sh", {"-c", "sleep 30 & echo partial; wait"}, std::chrono::milliseconds(300));
  EXPECT_TRUE(hung.timed_out);
  EXPECT_FALSE(hung.exit_status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A program that cannot be run is reported through started and not by an exception.
  EXPECT_FALSE(run_bounded("/nonexistent/tool", {}, std::chrono::seconds(1)).started);
}

}  // namespace
}  // namespace tervik
