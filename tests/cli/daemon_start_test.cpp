// Starting the daemon in the background: log rotation at its threshold and
// the child's streams, arguments, session and signal dispositions.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/daemon_start.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A test in a temporary folder, `dir_`.
class InTempDir : public ::testing::Test {
 protected:
  void make_file(const fs::path& p, std::uintmax_t size, const std::string& text = "") {
    std::ofstream(p) << text;
    fs::resize_file(p, size);
  }
  tervik::testing::TempDir tmp_{"tervik-runner"};
  fs::path dir_ = tmp_.path();
};

using LogRotation = InTempDir;

TEST_F(LogRotation, OnlyPastTheThreshold) {
  make_file(dir_ / "daemon.log", DAEMON_LOG_ROTATE_SIZE);
  rotate_daemon_log(dir_);
  EXPECT_TRUE(fs::exists(dir_ / "daemon.log"));
  EXPECT_FALSE(fs::exists(dir_ / "daemon.log.1"));

  make_file(dir_ / "daemon.log.1", 3, "old");
  make_file(dir_ / "daemon.log", DAEMON_LOG_ROTATE_SIZE + 1, "new");
  rotate_daemon_log(dir_);
  EXPECT_FALSE(fs::exists(dir_ / "daemon.log"));
  EXPECT_EQ(fs::file_size(dir_ / "daemon.log.1"), DAEMON_LOG_ROTATE_SIZE + 1);  // the older one is replaced

  rotate_daemon_log(dir_ / "missing");  // nothing there: ignored
}

using DaemonSpawn = InTempDir;

// The child runs in a session of its own with SIGPIPE at its default
// action, reads /dev/null and appends both output streams to daemon.log.
TEST_F(DaemonSpawn, DetachedChildWithLogStreams) {
  const fs::path script = dir_ / "fake-tervik";
  // The masks are read first and with shell builtins only: a shell that
  // starts a program blocks every signal for a moment.
  std::ofstream(script) << "#!/bin/sh\n"
                           "while read -r key value; do\n"
                           "  case $key in SigIgn:) echo \"$key $value\" > \"$REPORT_DIR/sigign\";;\n"
                           "               SigBlk:) echo \"$key $value\" > \"$REPORT_DIR/sigblk\";; esac\n"
                           "done < /proc/$$/status\n"
                           "echo \"$@\" > \"$REPORT_DIR/args\"\n"
                           "cat /proc/$$/stat > \"$REPORT_DIR/stat\"\n"
                           "readlink /proc/$$/fd/0 > \"$REPORT_DIR/stdin\"\n"
                           "echo to-stdout\n"
                           "echo to-stderr >&2\n"
                           "touch \"$REPORT_DIR/done\"\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(dir_ / "daemon.log") << "earlier\n";
  ::setenv("REPORT_DIR", dir_.c_str(), 1);
  auto old = ::signal(SIGPIPE, SIG_IGN);  // as in every tervik process

  spawn_daemon(dir_, script);

  ::signal(SIGPIPE, old);
  for (int i = 0; i < 500 && !fs::exists(dir_ / "done"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(dir_ / "done"));
  EXPECT_EQ(e2e::slurp(dir_ / "args"), "daemon\n");
  EXPECT_EQ(e2e::slurp(dir_ / "stdin"), "/dev/null\n");
  EXPECT_EQ(e2e::slurp(dir_ / "daemon.log"), "earlier\nto-stdout\nto-stderr\n");

  // Fields after the command name: state, ppid, pgrp, session.
  std::string stat = e2e::slurp(dir_ / "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  long pid = std::stol(stat);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(session, static_cast<long>(::getsid(0)));

  // Bit 13 (SIGPIPE) of the ignored set is clear; nothing is blocked.
  auto mask = [&](const char* file) {
    std::string line = e2e::slurp(dir_ / file);
    return std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  };
  EXPECT_EQ(mask("sigign") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(mask("sigblk"), 0u);
}

TEST_F(DaemonSpawn, Failures) {
  try {
    spawn_daemon(dir_ / "no-such-dir", "/bin/true");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
  }
  try {
    spawn_daemon(dir_, dir_ / "missing-program");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "starting the Tervik daemon: No such file or directory (os error 2)");
  }
  EXPECT_TRUE(fs::exists(dir_ / "daemon.log"));
  // A new log is created with mode 0666 under the mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir_ / "daemon.log").permissions()) & 0777, 0666 & ~mask);
}

}  // namespace
}  // namespace tervik::cli
