#include "core/daemon/restart.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace tervik::daemon {
namespace {

using tervik::testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

std::uint64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(RestartMarker, Freshness) {
  TempDir dir;
  auto marker = dir.path() / "restart.marker";
  struct Case {
    std::string content;
    bool fresh;
  };
  const Case cases[] = {
      {std::to_string(now()), true},
      {std::to_string(now()) + "\n", true},
      {std::to_string(now() - 25), true},
      {std::to_string(now() - 35), false},
      {"  +" + std::to_string(now()) + " ", true},
      {std::to_string(now() + 1000), true},
      {"-1", false},
      {"", false},
      {"+", false},
      {"12ab", false},
      {"123456789012345678901", false},
      {"1 2", false},
  };
  for (const auto& c : cases) {
    write(marker, c.content);
    EXPECT_EQ(read_restart_marker(dir.path()), c.fresh) << "content: '" << c.content << "'";
  }
  remove_restart_marker(dir.path());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(read_restart_marker(dir.path()));
  remove_restart_marker(dir.path());  // a missing marker is no failure
}

// Runs restart_daemon_process in a child process (the helper waits for the
// caller's pid to vanish, so the caller must be a process that exits).
int restart_in_child(const fs::path& dir, const fs::path& exe, const char* launchd, const char* xpc) {
  pid_t pid = fork();
  if (pid == 0) {
    if (launchd)
      setenv("TERVIK_LAUNCHD", launchd, 1);
    else
      unsetenv("TERVIK_LAUNCHD");
    if (xpc)
      setenv("XPC_SERVICE_NAME", xpc, 1);
    else
      unsetenv("XPC_SERVICE_NAME");
    _exit(restart_daemon_process(dir, exe));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RestartDaemonProcess, UnderLaunchdExitsWith75AndLeavesTheMarker) {
  TempDir dir;
  EXPECT_EQ(restart_in_child(dir.path(), "/nonexistent", "1", nullptr), 75);
  EXPECT_TRUE(read_restart_marker(dir.path()));
  remove_restart_marker(dir.path());
  EXPECT_EQ(restart_in_child(dir.path(), "/nonexistent", nullptr, LAUNCH_AGENT_LABEL), 75);
  EXPECT_TRUE(read_restart_marker(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "daemon.log"));
}

TEST(RestartDaemonProcess, HelperRunsTheExecutableOnceTheOldProcessIsGone) {
  TempDir dir;
  // A fake executable in a folder with a blank in its name.
  fs::create_directories(dir.path() / "my bin");
  auto exe = dir.path() / "my bin" / "tervik";
  auto out = dir.path() / "ran";
  write(exe, "#!/bin/sh\necho \"args: $*\" > '" + out.string() + "'\necho started\n");
  fs::permissions(exe, fs::perms::owner_all);

  EXPECT_EQ(restart_in_child(dir.path(), exe, "0", nullptr), 0);
  for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(out));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(slurp(out), "args: daemon\n");
  EXPECT_EQ(slurp(dir.path() / "daemon.log"), "started\n");
  EXPECT_TRUE(read_restart_marker(dir.path()));
}

TEST(RestartDaemonProcess, UnopenableLogFailsAndRemovesTheMarker) {
  TempDir dir;
  fs::create_directories(dir.path() / "daemon.log");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 2);
    unsetenv("TERVIK_LAUNCHD");
    unsetenv("XPC_SERVICE_NAME");
    _exit(restart_daemon_process(dir.path(), "/bin/true"));
  }
  close(fds[1]);
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err, "error: could not restart the daemon: opening " + (dir.path() / "daemon.log").string() +
                     ": Is a directory (os error 21)\n");
  EXPECT_FALSE(fs::exists(dir.path() / "restart.marker"));
}

}  // namespace
}  // namespace tervik::daemon
