/*
 * Checks the table of built-in agent adapters, the shell text that looks up their programs, and
 * the probe that combines the two into a list of agents with their paths and runtimes. The first
 * two tests compare plain functions with literal values. The others use a fixture that points
 * HOME, SHELL and PATH at a temporary home, plants small scripts there and lets a real shell find
 * them. Scripts must be planted before the first probe, because a later probe on the same object
 * reuses the shell's answer.
 */
#include "core/agents/adapter.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support.hpp"

using tervik::agents::AdapterInfo;
using tervik::agents::AdapterProbe;
using tervik::agents::AgentPrograms;
using tervik::agents::builtin_adapters;
using tervik::agents::parse_probe_output;
using tervik::agents::probe_script;
using tervik::agents::PROBE_SHELL_TIMEOUT;
using tervik::agents::resolve_adapter_program;

namespace tervik {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Row order is pinned along with the contents: the probe tests below read their results by index,
// 0 for claude-code up to 3 for antigravity.
TEST(Adapters, BuiltInTable) {
  auto adapters = builtin_adapters();
  ASSERT_EQ(adapters.size(), 4u);
  struct Row {
    const char* id;
    const char* name;
    const char* program;
    std::optional<std::string> install;
    std::vector<std::string> patterns;
  };
  const Row rows[] = {
      {"claude-code",
       "Claude Code",
       "claude",
       "npm install -g @anthropic-ai/claude-code",
       {"(?i)^do you want to", "(?i)would you like to"}},
      {"codex", "Codex", "codex", "npm install -g @openai/codex", {"(?i)allow (command|this)", "(?i)^approve\\b"}},
      {"opencode", "OpenCode", "opencode", "npm install -g opencode-ai", {"(?i)permission"}},
      {"antigravity", "Antigravity CLI", "agy", std::nullopt, {}},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& a = *adapters[i];
    EXPECT_EQ(a.id(), rows[i].id);
    EXPECT_EQ(a.name(), rows[i].name);
    EXPECT_EQ(a.program(), rows[i].program);
    EXPECT_EQ(a.install_command(), rows[i].install);
    EXPECT_EQ(a.attention_patterns(), rows[i].patterns);
    EXPECT_TRUE(a.base_args().empty());
    // The prompt stays one argument and keeps its outer spaces, so nothing may trim or split it.
    EXPECT_EQ(a.prompt_args("  fix it  "), std::vector<std::string>{"  fix it  "});
  }
  // Overrides are looked up by adapter id and returned as they stand: an empty one gives "" and
  // does not fall back to "codex". An entry for codex leaves claude-code with its own program.
  EXPECT_EQ(resolve_adapter_program({{"codex", ""}}, *adapters[1]), "");
  EXPECT_EQ(resolve_adapter_program({{"codex", "/x"}}, *adapters[0]), "claude");
}

TEST(Adapters, ProbeScriptQuotesEveryProgram) {
  // Each name appears twice, single-quoted both times: as the label printf writes and as the
  // argument of command -v. A program that is not found leaves the part after '=' empty.
  EXPECT_EQ(probe_script({"claude", "codex"}),
            "printf '__tervik__%s=%s\\n' 'claude' \"$(command -v 'claude' 2>/dev/null)\"; "
            "printf '__tervik__%s=%s\\n' 'codex' \"$(command -v 'codex' 2>/dev/null)\"");
  // The sample mixes the cases the parser must tell apart. Text without the marker is skipped, the
  // name ends at the first '=' so that x keeps "/a=b", and the later of the two claude lines wins.
  // An empty value or an alias definition is no path and leaves no entry.
  std::map<std::string, std::optional<std::string>> found;
  parse_probe_output(
      "noise\n__tervik__claude=  /usr/bin/claude \n__tervik__codex=\n"
      "__tervik__ll=alias ll='ls'\n__tervik__x=/a=b\n__tervik__claude=/bin/claude2\n",
      found);
  EXPECT_EQ(found["claude"], "/bin/claude2");
  // count is used because found["codex"] would itself insert the key.
  EXPECT_EQ(found.count("codex"), 0u);
  EXPECT_EQ(found.count("ll"), 0u);
  EXPECT_EQ(found["x"], "/a=b");
}

// A probe over the built-in adapters with a fake login shell environment:
// HOME is a temp dir whose bin holds the programs the user "installed";
// only the login shell's start-up file puts that bin on the command path.
class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : home_("HOME", dir_.str()), shell_("SHELL", "/bin/sh"), path_("PATH", "/usr/bin:/bin") {
    std::filesystem::create_directories(dir_.path() / "bin");
    // $HOME and $PATH are written literally and expanded by the shell that reads the file. The
    // planted bin comes first, so its claude wins over one in /usr/bin.
    std::ofstream(dir_.path() / ".profile") << "PATH=\"$HOME/bin:$PATH\"; export PATH\n";
  }
  AdapterProbe probe(AgentPrograms programs, std::function<bool()> container = nullptr,
                     std::chrono::milliseconds limit = PROBE_SHELL_TIMEOUT) {
    return AdapterProbe(builtin_adapters(), std::move(programs), std::move(container), limit);
  }
  // Declared before the ScopedEnv members because home_ is initialized from it; they are also
  // destroyed before it.
  TempDir dir_;
  ScopedEnv home_, shell_, path_;
};

// Covers four outcomes: a name the shell finds, a name it does not find, an absolute override that
// exists and one that does not. The container runtime is still offered for codex, which is missing
// on the host, but not for antigravity, whose absolute path leads nowhere.
TEST_F(ProbeTest, FindsProgramsInTheUsersPathAndListsRuntimes) {
  std::string claude = dir_.script("bin/claude", "#!/bin/sh\n");
  std::string override_path = dir_.script("my-opencode", "#!/bin/sh\n");
  bool container_up = true;
  // The container check captures the flag by reference, so changing the flag later changes what
  // the same probe reports.
  auto p = probe({{"opencode", override_path}, {"antigravity", "/does/not/exist"}}, [&] { return container_up; });
  auto infos = p.probe_blocking();
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(infos[0], (AdapterInfo{"claude-code", "Claude Code", "claude", claude, true, {"native", "container"}}));
  EXPECT_EQ(infos[1], (AdapterInfo{"codex", "Codex", "codex", std::nullopt, false, {"container"}}));
  EXPECT_EQ(infos[2],
            (AdapterInfo{"opencode", "OpenCode", override_path, override_path, true, {"native", "container"}}));
  EXPECT_EQ(infos[3], (AdapterInfo{"antigravity", "Antigravity CLI", "/does/not/exist", std::nullopt, false, {}}));
  EXPECT_EQ(p.shell_runs(), 1u);

  // Within a minute: no new shell, but the container answer is fresh.
  container_up = false;
  auto again = p.probe_blocking();
  EXPECT_EQ(p.shell_runs(), 1u);
  EXPECT_EQ(again[0].path, claude);
  EXPECT_EQ(again[0].runtimes, std::vector<std::string>{"native"});
}

TEST_F(ProbeTest, SharedProgramsGetTheSameAnswerAndAbsoluteOnesRunNoShell) {
  std::string tool = dir_.script("bin/tool", "#!/bin/sh\n");
  auto shared = probe({{"claude-code", "tool"}, {"codex", "tool"}});
  auto infos = shared.probe_blocking();
  EXPECT_EQ(infos[0].path, tool);
  EXPECT_EQ(infos[1].path, tool);

  // With absolute paths for all four adapters no name is left for a shell to resolve, hence zero
  // shell runs.
  auto absolute = probe({{"claude-code", tool}, {"codex", tool}, {"opencode", tool}, {"antigravity", tool}});
  EXPECT_TRUE(absolute.probe_blocking()[3].installed);
  EXPECT_EQ(absolute.shell_runs(), 0u);
}

// Each text tries another way out of the quoting: a closing single quote, $(), backquotes and a
// newline. Had one of them run, touch would have created the marker file.
TEST_F(ProbeTest, ProgramTextsCannotRunCommandsOfTheirOwn) {
  std::string marker = (dir_.path() / "pwned").string();
  auto p = probe({{"claude-code", "x'; touch " + marker + "; echo '"},
                  {"codex", "$(touch " + marker + ")"},
                  {"opencode", "`touch " + marker + "`"},
                  {"antigravity", "a\ntouch " + marker}});
  for (const auto& info : p.probe_blocking()) EXPECT_FALSE(info.installed) << info.program;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProbeTest, AHungShellLeavesProgramsNotFound) {
  // Replaces the fixture's /bin/sh for this test only. claude is planted all the same, so a shell
  // that answered would find it, and "not found" can only come from the 300 ms limit. The 5 s
  // bound lies far below the script's 60 s sleep.
  ScopedEnv hung("SHELL", dir_.script("hung-shell", "#!/bin/sh\nsleep 60\n"));
  dir_.script("bin/claude", "#!/bin/sh\n");
  auto p = probe({}, nullptr, std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto infos = p.probe_blocking();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  for (const auto& info : infos) EXPECT_FALSE(info.installed);
}

}  // namespace
}  // namespace tervik
