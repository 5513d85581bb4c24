/*
 * Checks how the default machine name is chosen by putting shell scripts in the place of scutil
 * and hostname. The fixture writes or removes a script, a ToolOverride points the tool at that
 * path, and default_machine_name() then runs whatever is there. The override has to be alive
 * during that call. The cases walk down the chain from scutil to hostname to the fixed name
 * "machine", and the last test makes the first tool hang.
 */
#include "core/platform/machine_name.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/tools.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik::platform {
namespace {

namespace fs = std::filesystem;

class MachineNameTest : public ::testing::Test {
 protected:
  // A stand-in tool; nothing means the tool does not exist.
  fs::path tool(const std::string& name, const std::optional<std::string>& body) {
    const fs::path p = dir_ / name;
    // Cases reuse the same two paths, so a script left from the case before would otherwise answer
    // for a tool that should be missing.
    fs::remove(p);
    if (body) {
      // The temporary stream closes at the end of this statement; Linux refuses to execute a file
      // that is still open for writing.
      std::ofstream(p) << "#!/bin/sh\n" << *body << "\n";
      fs::permissions(p, fs::perms::owner_all);
    }
    return p;
  }

  tervik::testing::TempDir tmp_{"tervik-name"};
  fs::path dir_ = tmp_.path();
};

TEST_F(MachineNameTest, Chain) {
  // The computer name is asked for exactly as scutil expects.
  const std::string scutil_args = "[ \"$#:$1:$2\" = '2:--get:ComputerName' ] || exit 9\n";
  struct Case {
    const char* what;
    std::optional<std::string> scutil;
    std::optional<std::string> hostname;
    std::string expected;
  };
  // A scutil answer counts only with exit status 0 and text on standard output, while hostname's
  // status is ignored. Trimming covers Unicode spaces: \342\200\203 is an em space and disappears
  // from the front of Anna's name.
  const Case cases[] = {
      {"computer name", scutil_args + "printf '  My Mac  \\n'", "echo host", "My Mac"},
      {"scutil fails", scutil_args + "echo Ignored; exit 1", "printf 'Studio.local\\n'", "Studio"},
      {"scutil missing (Linux)", std::nullopt, "echo box", "box"},
      {"scutil blank", scutil_args + "printf ' \\n'", "echo box", "box"},
      {"scutil only on stderr", scutil_args + "echo Name >&2", "echo box", "box"},
      {"repeated .local", std::nullopt, "echo a.local.local", "a"},
      {"hostname status ignored", std::nullopt, "echo h; exit 1", "h"},
      {"only .local", std::nullopt, "echo .local", "machine"},
      {"both silent", scutil_args + "exit 0", "exit 0", "machine"},
      {"neither exists", std::nullopt, std::nullopt, "machine"},
      {"invalid UTF-8", std::nullopt, "printf 'ab\\377\\n'", "ab\uFFFD"},
      {"unicode name", scutil_args + "printf '\\342\\200\\203Anna\\342\\200\\231s Mac\\n'", "echo x",
       "Anna\u2019s Mac"},
  };
  for (const auto& c : cases) {
    ToolOverride scutil(Tool::scutil, tool("scutil", c.scutil));
    ToolOverride hostname(Tool::hostname, tool("hostname", c.hostname));
    EXPECT_EQ(default_machine_name(), c.expected) << c.what;
  }
}

TEST_F(MachineNameTest, HangingToolIsCutOff) {
  // With exec the sleep replaces the shell, so the process being timed out is the sleep itself.
  ToolOverride scutil(Tool::scutil, tool("scutil", "exec /bin/sleep 60"));
  ToolOverride hostname(Tool::hostname, tool("hostname", "echo fallback"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(default_machine_name(), "fallback");
  EXPECT_LT(std::chrono::steady_clock::now() - start, MACHINE_NAME_TOOL_TIMEOUT * 3);
}

}  // namespace
}  // namespace tervik::platform
