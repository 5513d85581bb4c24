// The log filter's directive syntax, its verdicts, and the line format.
#include "core/util/log.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace tervik {
namespace {

using L = LogLimit;

TEST(LogFilter, ParsesDirectiveListsOrRefusesThemWhole) {
  struct Case {
    std::string text;
    std::optional<std::vector<LogDirective>> want;
  };
  const std::vector<Case> cases = {
      {"info", {{{"", {}, L::Info}}}},
      {"INFO", {{{"", {}, L::Info}}}},
      {"3", {{{"", {}, L::Info}}}},
      {"0", {{{"", {}, L::Off}}}},
      {"5", {{{"", {}, L::Trace}}}},
      {"off", {{{"", {}, L::Off}}}},
      {"", {{}}},
      {",,debug,", {{{"", {}, L::Debug}}}},
      {"warn,tervik_core::services=debug", {{{"", {}, L::Warn}, {"tervik_core::services", {}, L::Debug}}}},
      {"tervik_core::daemon=2", {{{"tervik_core::daemon", {}, L::Warn}}}},
      {"my-lib.x=trace", {{{"my-lib.x", {}, L::Trace}}}},
      {"tervik_core[attach{id=1}]=debug", {{{"tervik_core", std::string("attach{id=1}"), L::Debug}}}},
      {"[attach]=trace", {{{"", std::string("attach"), L::Trace}}}},
      // One bad piece spoils the list.
      {"loud", std::nullopt},
      {"6", std::nullopt},
      {"warn,tervik_core=loud", std::nullopt},
      {"tervik_core", std::nullopt},
      {"=info", std::nullopt},
      {"a=b=c", std::nullopt},
      {"my target=info", std::nullopt},
      {"tervik[unclosed=info", std::nullopt},
      {"tervik_core=", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = LogFilter::parse(c.text);
    ASSERT_EQ(f.has_value(), c.want.has_value());
    if (f) {
      EXPECT_EQ(f->directives(), *c.want);
    }
  }
}

TEST(LogFilter, LongestTargetPrefixDecides) {
  struct Case {
    const char* env;  // nullptr: unset
    std::string target;
    LogLevel level;
    bool pass;
  };
  const std::vector<Case> cases = {
      // The default: info, and warn for the transport.
      {nullptr, "tervik_core::daemon", LogLevel::Info, true},
      {nullptr, "tervik_core::daemon", LogLevel::Debug, false},
      {nullptr, "tervik_core::net::relay", LogLevel::Info, false},
      {nullptr, "tervik_core::net::relay", LogLevel::Warn, true},
      {nullptr, "tervik_core::net::quic::conn", LogLevel::Info, false},
      {nullptr, "tervik_core::net::node", LogLevel::Info, true},
      {"debug", "tervik_core::daemon", LogLevel::Debug, true},
      {"debug", "tervik_core::net::relay", LogLevel::Debug, true},
      {"debug", "tervik_core::daemon", LogLevel::Trace, false},
      {"warn,tervik_core::services=debug", "tervik_core::services::forward", LogLevel::Debug, true},
      {"warn,tervik_core::services=debug", "tervik_core::services::forward", LogLevel::Trace, false},
      {"warn,tervik_core::services=debug", "tervik_core::daemon", LogLevel::Info, false},
      {"warn,tervik_core::services=debug", "tervik_core::daemon", LogLevel::Error, true},
      // Order does not matter, length does.
      {"tervik_core::services=debug,tervik_core=error", "tervik_core::services", LogLevel::Debug, true},
      {"tervik_core::services=debug,tervik_core=error", "tervik_core::daemon", LogLevel::Warn, false},
      // No directive covers the target: nothing passes.
      {"tervik_core=trace", "other", LogLevel::Error, false},
      {"tervik_core::daemon=off,info", "tervik_core::daemon", LogLevel::Error, false},
      // An invalid list, or text that is not UTF-8, gives the default.
      {"warn,bogus=loud", "tervik_core::daemon", LogLevel::Info, true},
      {"warn,bogus=loud", "tervik_core::net::portmap", LogLevel::Info, false},
      {"debug\xff", "tervik_core::daemon", LogLevel::Debug, false},
      {"debug\xff", "tervik_core::daemon", LogLevel::Info, true},
      // Empty: off.
      {"", "tervik_core::daemon", LogLevel::Error, false},
      // Span directives never apply here.
      {"info,tervik_core[attach]=trace", "tervik_core::agents", LogLevel::Trace, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.env ? c.env : "<unset>", c.target, static_cast<int>(c.level)));
    EXPECT_EQ(LogFilter::from_env(c.env).enabled(c.target, c.level), c.pass);
  }
}

TEST(LogColour, OnUnlessNoColorHoldsText) {
  EXPECT_TRUE(log_colour_from_env(nullptr));
  EXPECT_TRUE(log_colour_from_env(""));
  EXPECT_TRUE(log_colour_from_env("\xff"));
  EXPECT_FALSE(log_colour_from_env("1"));
  EXPECT_FALSE(log_colour_from_env("0"));
}

TEST(LogLine, PlainAndColouredForms) {
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 12 / 19} + hours{3} + minutes{5} + seconds{52} + microseconds{123456};
  const std::string stamp = "2026-12-19T03:05:52.123456Z";
  struct Case {
    LogLevel level;
    std::string word, colour;
  };
  for (const auto& c : std::vector<Case>{{LogLevel::Trace, "TRACE", "\x1b[35m"},
                                         {LogLevel::Debug, "DEBUG", "\x1b[34m"},
                                         {LogLevel::Info, " INFO", "\x1b[32m"},
                                         {LogLevel::Warn, " WARN", "\x1b[33m"},
                                         {LogLevel::Error, "ERROR", "\x1b[31m"}}) {
    EXPECT_EQ(format_log_line(t, c.level, "hello", {}, false), stamp + " " + c.word + " hello\n");
    EXPECT_EQ(format_log_line(t, c.level, "hello", {}, true),
              "\x1b[2m" + stamp + "\x1b[0m " + c.colour + c.word + "\x1b[0m hello\n");
  }
  std::vector<LogField> fields = {{"port", "7770"}, {"log.target", "x"}, {"peer", "ab"}};
  EXPECT_EQ(format_log_line(t, LogLevel::Warn, "bound", fields, false), stamp + "  WARN bound port=7770 peer=ab\n");
  EXPECT_EQ(format_log_line(t, LogLevel::Warn, "bound", fields, true),
            "\x1b[2m" + stamp +
                "\x1b[0m \x1b[33m WARN\x1b[0m bound \x1b[3mport\x1b[0m\x1b[2m=\x1b[0m7770 "
                "\x1b[3mpeer\x1b[0m\x1b[2m=\x1b[0mab\n");
  EXPECT_EQ(format_log_line(std::nullopt, LogLevel::Info, "hi", {}, false), "<unknown time>  INFO hi\n");
  // The microseconds keep their leading zeros.
  auto early = sys_days{year{2027} / 1 / 2} + microseconds{7};
  EXPECT_EQ(format_log_line(early, LogLevel::Info, "x", {}, false), "2027-01-02T00:00:00.000007Z  INFO x\n");
}

// Runs `body` in a child process with `env` set and standard output on a
// pipe; gives what it wrote.
std::string child_output(const std::vector<std::pair<const char*, const char*>>& env, void (*body)()) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    for (auto [k, v] : env) {
      if (v) {
        ::setenv(k, v, 1);
      } else {
        ::unsetenv(k);
      }
    }
    body();
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

void log_some() {
  log_info("tervik_core::daemon", "before install {}", 1);  // dropped
  install_logging();
  log_debug("tervik_core::services::forward", "forward {} up", 8080);
  log_info("tervik_core::daemon", "machine {} ({})", "studio", "ab12");
  log_warn("tervik_core::daemon", "careful");
  log_info("tervik_core::net::relay", "relay chatter");
  log_error("tervik_core::net::relay", "relay down");
}

TEST(Logging, InstalledLoggerWritesFilteredLines) {
  auto plain = child_output({{"TERVIK_LOG", "warn,tervik_core::services=debug"}, {"NO_COLOR", "1"}}, log_some);
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < plain.size();) {
    auto nl = plain.find('\n', pos);
    lines.push_back(plain.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << plain;
  EXPECT_TRUE(lines[0].ends_with(" DEBUG forward 8080 up")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  WARN careful")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" ERROR relay down")) << lines[2];
  EXPECT_EQ(lines[0].size(), std::string("2026-12-19T03:05:52.123456Z DEBUG forward 8080 up").size());
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);

  auto dflt = child_output({{"TERVIK_LOG", nullptr}, {"NO_COLOR", ""}}, log_some);
  EXPECT_NE(dflt.find("machine studio (ab12)"), std::string::npos) << dflt;
  EXPECT_EQ(dflt.find("forward 8080"), std::string::npos);
  EXPECT_EQ(dflt.find("relay chatter"), std::string::npos);
  EXPECT_NE(dflt.find("relay down"), std::string::npos);
  EXPECT_EQ(dflt.find("before install"), std::string::npos);
  EXPECT_NE(dflt.find('\x1b'), std::string::npos);

  EXPECT_EQ(child_output({{"TERVIK_LOG", ""}}, log_some), "");
}

TEST(LoggingDeathTest, SecondInstallStopsTheProcess) {
  EXPECT_DEATH(
      {
        install_logging();
        install_logging();
      },
      "Unable to install global subscriber");
}

TEST(Logging, CallsBeforeInstallAreDropped) {
  EXPECT_FALSE(log_enabled("tervik_core::daemon", LogLevel::Error));
  log_error("tervik_core::daemon", "nobody hears {}", 1);
}

}  // namespace
}  // namespace tervik
