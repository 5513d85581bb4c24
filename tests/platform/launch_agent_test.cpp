#include "core/platform/launch_agent.hpp"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/tools.hpp"
#include "core/util/error.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik::platform {
namespace {

namespace fs = std::filesystem;

TEST(LaunchAgentPlist, BytesAndEscaping) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key><string>com.mirolend.tervik.daemon</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  "
      "<array><string>/Applications/T&amp;&lt;1&gt;.app/Contents/MacOS/tervik</string><string>daemon</string></array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n"
      "  <key>ProcessType</key><string>Background</string>\n"
      "  <key>StandardOutPath</key><string>/Users/a b/Tervik &amp;lt;/daemon.log</string>\n"
      "  <key>StandardErrorPath</key><string>/Users/a b/Tervik &amp;lt;/daemon.log</string>\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict><key>TERVIK_LAUNCHD</key><string>1</string></dict>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(launch_agent_plist("/Applications/T&<1>.app/Contents/MacOS/tervik", "/Users/a b/Tervik &lt;/daemon.log",
                               std::nullopt),
            expected);

  const std::string with_home = launch_agent_plist("/bin/t", "/l", std::optional<std::string_view>("/d/\"x\" & <y>"));
  EXPECT_NE(with_home.find("  <dict><key>TERVIK_LAUNCHD</key><string>1</string><key>TERVIK_HOME</key>"
                           "<string>/d/\"x\" &amp; &lt;y&gt;</string></dict>\n"),
            std::string::npos)
      << with_home;
  // An empty TERVIK_HOME is still written.
  EXPECT_NE(launch_agent_plist("/bin/t", "/l", std::optional<std::string_view>(""))
                .find("<key>TERVIK_HOME</key><string></string>"),
            std::string::npos);
}

TEST(LaunchAgentPlist, XmlEscape) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"&lt;", "&amp;lt;"},
      {"\"quotes\" 'stay'", "\"quotes\" 'stay'"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

// A fake launchctl that records each call's arguments, one call per line,
// each argument followed by "|".
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home dir";
    fs::create_directories(home_);
    save("HOME", old_home_);
    save("TERVIK_HOME", old_tervik_home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("TERVIK_HOME");
    fake_launchctl(0, 0);
    write_tool("id", "printf ' 502\\n'");
    id_ = std::make_unique<ToolOverride>(Tool::id, dir_ / "id");
    launchctl_ = std::make_unique<ToolOverride>(Tool::launchctl, dir_ / "launchctl");
  }
  void TearDown() override {
    id_.reset();
    launchctl_.reset();
    restore("HOME", old_home_);
    restore("TERVIK_HOME", old_tervik_home_);
  }

  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      ::setenv(name, slot->c_str(), 1);
    else
      ::unsetenv(name);
  }

  void write_tool(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  void fake_launchctl(int bootout_status, int bootstrap_status) {
    write_tool("launchctl", "for a in \"$@\"; do printf '%s|' \"$a\" >> '" + (dir_ / "calls").string() +
                                "'; done\necho >> '" + (dir_ / "calls").string() + "'\ncase \"$1\" in\n" +
                                "  bootout) exit " + std::to_string(bootout_status) + ";;\n" + "  bootstrap) exit " +
                                std::to_string(bootstrap_status) + ";;\nesac\n");
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::string self_executable() {
    char buf[PATH_MAX];
    return ::realpath("/proc/self/exe", buf);
  }
  template <typename F>
  static std::string error_text(F&& f) {
    return tervik::testing::error_text(std::forward<F>(f), "<no error>");
  }

  fs::path plist() const { return home_ / "Library/LaunchAgents/com.mirolend.tervik.daemon.plist"; }

  tervik::testing::TempDir tmp_{"tervik-agent"};
  fs::path dir_ = tmp_.path();
  fs::path home_;
  std::optional<std::string> old_home_, old_tervik_home_;
  std::unique_ptr<ToolOverride> id_, launchctl_;
};

TEST_F(AutostartTest, PathsAndDomain) {
  EXPECT_EQ(launch_agent_path(), plist());
  EXPECT_EQ(gui_domain(), "gui/502");
  {
    ToolOverride missing(Tool::id, dir_ / "no-id");
    EXPECT_EQ(gui_domain(), "gui/501");
  }
  ::unsetenv("HOME");
  EXPECT_EQ(error_text([] { launch_agent_path(); }), "HOME is not set");
  EXPECT_FALSE(autostart_status());
  EXPECT_EQ(error_text([] { autostart_on("/tmp/daemon.log"); }), "HOME is not set");
  EXPECT_EQ(error_text([] { autostart_off(); }), "HOME is not set");
}

TEST_F(AutostartTest, OnWritesThePlistAndReloadsIt) {
  const fs::path log = dir_ / "data & <more>" / "daemon.log";
  ::setenv("TERVIK_HOME", (dir_ / "data & <more>").c_str(), 1);
  EXPECT_FALSE(autostart_status());
  EXPECT_EQ(autostart_on(log), plist());
  EXPECT_EQ(slurp(plist()), launch_agent_plist(self_executable(), log.string(),
                                               std::optional<std::string_view>((dir_ / "data & <more>").string())));
  EXPECT_EQ(calls(), (std::vector<std::string>{"bootout|gui/502/com.mirolend.tervik.daemon|",
                                               "bootstrap|gui/502|" + plist().string() + "|"}));
  EXPECT_TRUE(autostart_status());
  EXPECT_EQ(autostart_on_text(plist()), "the daemon now starts at login (" + plist().string() + ")");

  // Again, with the unload failing because the agent is loaded differently:
  // the failure is ignored and the plist is rewritten (now without TERVIK_HOME).
  ::unsetenv("TERVIK_HOME");
  fake_launchctl(5, 0);
  EXPECT_EQ(autostart_on(log), plist());
  EXPECT_EQ(slurp(plist()), launch_agent_plist(self_executable(), log.string(), std::nullopt));
  EXPECT_EQ(calls().size(), 4u);
}

TEST_F(AutostartTest, FailedBootstrapIsReportedAndLeavesThePlist) {
  fake_launchctl(0, 1);
  EXPECT_EQ(error_text([] { autostart_on("/tmp/daemon.log"); }),
            "launchctl bootstrap gui/502 " + plist().string() + " failed");
  EXPECT_TRUE(fs::exists(plist()));
}

TEST_F(AutostartTest, OffRemovesThePlistOnce) {
  EXPECT_FALSE(autostart_off());  // nothing installed: still unloads
  EXPECT_EQ(calls(), std::vector<std::string>{"bootout|gui/502/com.mirolend.tervik.daemon|"});

  autostart_on(dir_ / "daemon.log");
  fake_launchctl(3, 0);  // bootout fails: ignored
  EXPECT_TRUE(autostart_off());
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(autostart_status());
  EXPECT_FALSE(autostart_off());
  EXPECT_EQ(calls().back(), "bootout|gui/502/com.mirolend.tervik.daemon|");

  EXPECT_EQ(autostart_off_text(true), "autostart disabled");
  EXPECT_EQ(autostart_off_text(false), "autostart was not enabled");
  EXPECT_EQ(autostart_status_text(true), "autostart is on");
  EXPECT_EQ(autostart_status_text(false), "autostart is off");
}

TEST_F(AutostartTest, WithoutLaunchctlNothingIsPretended) {
  ToolOverride missing(Tool::launchctl, dir_ / "no-launchctl");
  EXPECT_EQ(error_text([] { autostart_on("/tmp/daemon.log"); }),
            "running launchctl: No such file or directory (os error 2)");
  EXPECT_EQ(error_text([] { prepare_autostart("/tmp/daemon.log"); }),
            "running launchctl: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(autostart_status());
  // Nothing installed: nothing to unload or delete, and that is no failure.
  EXPECT_FALSE(autostart_off());

  fs::create_directories(plist().parent_path());
  std::ofstream(plist()) << "x";
  EXPECT_EQ(error_text([] { autostart_off(); }), "running launchctl: No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(plist()));
  EXPECT_EQ(error_text([] { run_launchctl({"list"}); }), "running launchctl: No such file or directory (os error 2)");
}

TEST_F(AutostartTest, PreparingChangesNothingAndFailsWhereThePlistCannotGo) {
  AutostartPlan plan = prepare_autostart(dir_ / "daemon.log");
  EXPECT_EQ(plan.plist, plist());
  EXPECT_EQ(plan.text, launch_agent_plist(self_executable(), (dir_ / "daemon.log").string(), std::nullopt));
  EXPECT_TRUE(calls().empty());  // launchctl is not run yet
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_EQ(install_autostart(plan), plist());
  EXPECT_EQ(slurp(plist()), plan.text);
  EXPECT_EQ(calls().size(), 2u);

  // A LaunchAgents folder that cannot be made fails the preparation, before
  // launchctl is run.
  fs::remove_all(plist().parent_path());
  std::ofstream(plist().parent_path()) << "not a folder";
  EXPECT_NE(error_text([&] { prepare_autostart(dir_ / "daemon.log"); }), "<no error>");
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(AutostartTest, RunLaunchctlStatus) {
  EXPECT_NO_THROW(run_launchctl({"bootout", "x y"}));
  EXPECT_EQ(calls().back(), "bootout|x y|");
  fake_launchctl(0, 2);
  EXPECT_EQ(error_text([] { run_launchctl({"bootstrap", "gui/1", "/p q"}); }), "launchctl bootstrap gui/1 /p q failed");
}

}  // namespace
}  // namespace tervik::platform
