// The real tervik binary: help, version and usage errors with their exit
// statuses and streams, the program name from argument 0, and start-up with
// closed or broken standard streams.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// How the child's standard output is set up.
enum class Stdout {
  Captured,    // a file we read afterwards
  Closed,      // descriptor 1 closed, as with `>&-`
  BrokenPipe,  // a pipe whose reading end is already closed
};

struct Outcome {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it, if any
  std::string out;
  std::string err;
};

class CliBinary : public ::testing::Test {
 protected:
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs `program` with `args` (argument 0 is `program` itself).
  Outcome run(const std::vector<std::string>& args, Stdout mode = Stdout::Captured,
              const std::string& program = TERVIK_BINARY, bool close_stderr = false) {
    const fs::path out_path = dir_ / "stdout";
    const fs::path err_path = dir_ / "stderr";
    int broken[2] = {-1, -1};
    if (mode == Stdout::BrokenPipe) {
      EXPECT_EQ(pipe(broken), 0);
      close(broken[0]);
    }
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null_in = open("/dev/null", O_RDONLY);
      dup2(null_in, 0);
      switch (mode) {
        case Stdout::Captured:
          dup2(out, 1);
          break;
        case Stdout::Closed:
          close(1);
          break;
        case Stdout::BrokenPipe:
          dup2(broken[1], 1);
          break;
      }
      if (close_stderr) {
        close(2);
      } else {
        dup2(err, 2);
      }
      for (int fd : {out, err, null_in, broken[1]}) {
        if (fd > 2) close(fd);
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      setenv("TERVIK_HOME", (dir_ / "home").c_str(), 1);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    if (broken[1] >= 0) close(broken[1]);
    Outcome r;
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, 0), pid);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
  }

  tervik::testing::TempDir tmp_{"tervik-cli-e2e"};
  fs::path dir_ = tmp_.path();
};

TEST_F(CliBinary, HelpGoesToStandardOutput) {
  Outcome r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out,
              StartsWith("One workshop for all your agents and machines\n\nUsage: tervik [OPTIONS] <COMMAND>\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  agent      Start, attach to, or control agent sessions\n"));
  EXPECT_THAT(r.out, HasSubstr("\n  -V, --version  Print version\n"));
  EXPECT_EQ(r.err, "");

  Outcome sub = run({"help", "expose"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_THAT(sub.out, StartsWith("Expose a local port to the circle as a named service\n\n"
                                  "Usage: tervik expose [OPTIONS] <NAME> <PORT>\n"));
}

TEST_F(CliBinary, Version) {
  Outcome r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "tervik 0.3.3\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run({"-V"}).out, "tervik 0.3.3\n");
}

TEST_F(CliBinary, UsageErrorsGoToStandardErrorWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{"expose", "web", "70000"}, "error: invalid value '70000' for '<PORT>': 70000 is not in 0..=65535\n"},
      {{"update", "--force"}, "error: the following required arguments were not provided:\n"},
      {{"autostart", "maybe"}, "error: invalid value 'maybe' for '[STATE]'\n"},
      {{"status", "--foo"}, "error: unexpected argument '--foo' found\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_THAT(r.err, StartsWith(c.first_line));
    EXPECT_THAT(r.err, HasSubstr("\nUsage: tervik " + c.args[0] + " [OPTIONS]"));
    EXPECT_THAT(r.err, ::testing::EndsWith("For more information, try '--help'.\n"));
  }
  EXPECT_THAT(run({"update", "--force"}).err, HasSubstr("\n  --restart\n"));
  EXPECT_THAT(run({"autostart", "maybe"}).err, HasSubstr("[possible values: on, off, status]"));
}

TEST_F(CliBinary, BareProgramShowsHelpOnStandardError) {
  Outcome bare = run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, run({"--help"}).out);

  Outcome desktop = run({"desktop"});
  EXPECT_EQ(desktop.status, 2);
  EXPECT_EQ(desktop.err, run({"desktop", "--help"}).out);
}

TEST_F(CliBinary, OtherProgramNameShowsInUsageAndHelp) {
  const fs::path link = dir_ / "tk";
  fs::create_symlink(TERVIK_BINARY, link);
  Outcome err = run({"expose"}, Stdout::Captured, link.string());
  EXPECT_EQ(err.status, 2);
  EXPECT_THAT(err.err, HasSubstr("\nUsage: tk expose [OPTIONS] <NAME> <PORT>\n"));
  Outcome help = run({"--help"}, Stdout::Captured, link.string());
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("\nUsage: tk [OPTIONS] <COMMAND>\n"));
}

TEST_F(CliBinary, ClosedStandardOutputDoesNotFailHelp) {
  Outcome r = run({"--help"}, Stdout::Closed);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
  // With standard error closed as well a usage error still ends with 2.
  Outcome e = run({"expose", "web", "70000"}, Stdout::Closed, TERVIK_BINARY, /*close_stderr=*/true);
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(e.status, 2);
}

TEST_F(CliBinary, BrokenPipeIsNotFatal) {
  // Without SIGPIPE ignored the write of the help text would kill the process.
  Outcome r = run({"--help"}, Stdout::BrokenPipe);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0);
}

TEST_F(CliBinary, FailedCommandPrintsOneErrorLineWithStatus1) {
  // The data directory is a plain file, so `mcp` fails while it looks for
  // the daemon, before it starts one or reads a message; standard output,
  // the protocol's channel, stays empty.
  std::ofstream(dir_ / "home") << "not a folder";
  Outcome r = run({"mcp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: "));
  EXPECT_THAT(r.err, HasSubstr("Not a directory"));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
