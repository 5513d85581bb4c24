// The real `tervik daemon`: what start-up writes, the token-guarded status
// and settings routes, the ways it stops, the control-port fallback, the log
// filter, and a second daemon on the same data directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/control/control_info.hpp"
#include "core/control/status_view.hpp"
#include "core/platform/machine_name.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/fake_agents.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Only the permission bits are kept, so the result compares directly with 0600. A path that cannot
// be read gives 0, which fails such a comparison.
unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A listening socket on a free loopback port, held for the test.
class TakenPort {
 public:
  // The port in `addr` is left at 0, so the system picks a free one, and getsockname() tells
  // which. The socket stays open until the destructor, which keeps the port in use while a daemon
  // tries to bind it.
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::uint16_t port = 0;

 private:
  int fd_ = -1;
};

// One daemon of a temporary home, started and found through control.json.
struct Daemon {
  // `info` is a copy of control.json as it was at start-up. It stays usable for comparisons after
  // the daemon has removed the file.
  e2e::Process process;
  tervik::control::ControlInfo info;

  e2e::HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& content_type = "application/json") const {
    return e2e::http(info.port, method, target, info.token, body, content_type);
  }
};

// Waiting for control.json rather than for a log line makes this work with any log filter, even
// one that silences the daemon.
Daemon start(e2e::Home& home) {
  auto process = home.spawn({"daemon"});
  auto text = home.wait_for_file("control.json");
  if (!text) {
    // The short wait gives a daemon that failed at start time to end, so that its error text is in
    // the failure message. The caller then gets a default ControlInfo, since a failure added here
    // does not stop the test.
    process.wait(100ms);
    ADD_FAILURE() << "no control.json; stdout: " << process.out() << " stderr: " << process.err();
    return {std::move(process), {}};
  }
  return {std::move(process), tervik::json::from_json<tervik::control::ControlInfo>(*text)};
}

// Stops the daemon through the API and gives its exit status.
int shut_down(Daemon& d) {
  auto reply = d.call("POST", "/v1/shutdown", "{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  // A daemon still running after 10 seconds gives -1, so comparing the result with 0 catches a
  // hang as well as a bad exit. Tests read the log after this call, when the process has ended and
  // nothing more will be written.
  return d.process.wait(10s).value_or(-1);
}

std::string expected_config(const std::string& name, const fs::path& data) {
  // Doubled braces stand for single ones in a fmt string, so {{}} comes out as {}; the two plain
  // {} take the name and the data directory, in that order. The result is compared with the whole
  // file, so key order, indentation and the missing final newline all count. A new setting or a
  // changed default has to be added here too.
  return fmt::format(R"({{
  "machine_name": "{}",
  "rendezvous_url": "https://rendezvous.tervik.dev",
  "control_port": 7770,
  "proxy_port": 7780,
  "workshop_dir": "{}/Workshop",
  "allow_remote_agents": false,
  "gossip_interval_secs": 5,
  "workshop_scan_secs": 3,
  "agent_programs": {{}},
  "container_image": "node:22-alpine",
  "container_env": [
    "ANTHROPIC_API_KEY",
    "OPENAI_API_KEY",
    "GEMINI_API_KEY",
    "OPENROUTER_API_KEY"
  ],
  "remote_approvers": [],
  "workshop_enabled": true,
  "agents_enabled": true,
  "disable_relay": false,
  "relay_url": null,
  "models_port": 7781,
  "model_servers": [],
  "updates_enabled": true,
  "auto_update": true,
  "update_channel": "stable",
  "update_url": null,
  "disable_port_mapping": false
}})",
                     name, data.string());
}

TEST(DaemonStart, WritesDefaultsKeyAndControlInfo) {
  e2e::Home home;
  auto d = start(home);
  // Everything below needs a live daemon, so a failed start ends the test here.
  ASSERT_NE(d.info.port, 0);

  // The overrides (name, ports) are live but not in the file.
  EXPECT_EQ(e2e::slurp(home.data() / "config.json"),
            expected_config(tervik::platform::default_machine_name(), home.data()));
  EXPECT_TRUE(fs::is_directory(home.data() / "Workshop"));
  EXPECT_EQ(file_mode(home.data() / "machine.key"), 0600u);
  EXPECT_EQ(e2e::slurp(home.data() / "machine.key").size(), 64u);
  EXPECT_EQ(file_mode(home.data() / "control.json"), 0600u);
  EXPECT_EQ(d.info.port, home.control_port);
  EXPECT_EQ(d.info.pid, static_cast<std::uint32_t>(d.process.pid()));
  EXPECT_EQ(d.info.version, "0.3.3");
  EXPECT_EQ(d.info.token.size(), 48u);
  // The file has to be read before shut_down(), because the daemon removes it when it stops.
  std::string control = e2e::slurp(home.data() / "control.json");
  EXPECT_EQ(control,
            fmt::format("{{\n  \"port\": {},\n  \"token\": \"{}\",\n  \"pid\": {},\n  \"version\": \"0.3.3\"\n}}",
                        d.info.port, d.info.token, d.info.pid));

  EXPECT_EQ(shut_down(d), 0);
  EXPECT_THAT(d.process.out(), HasSubstr(" INFO machine e2e ("));
  EXPECT_THAT(d.process.out(), HasSubstr(fmt::format(" INFO control API on http://127.0.0.1:{}\n", d.info.port)));
  EXPECT_THAT(d.process.out(), HasSubstr(" INFO shutdown requested\n"));
  EXPECT_FALSE(fs::exists(home.data() / "control.json"));

  // A second start reads the file and leaves it as it is, key included.
  std::string key = e2e::slurp(home.data() / "machine.key");
  // The new name applies to the running daemon only; the file must still hold the default name
  // afterwards.
  home.env["TERVIK_NAME"] = "renamed";
  auto again = start(home);
  EXPECT_EQ(e2e::slurp(home.data() / "machine.key"), key);
  EXPECT_EQ(e2e::slurp(home.data() / "config.json"),
            expected_config(tervik::platform::default_machine_name(), home.data()));
  EXPECT_EQ(shut_down(again), 0);
}

TEST(DaemonStart, StatusNeedsTheToken) {
  e2e::Home home;
  auto d = start(home);
  auto refused = e2e::http(d.info.port, "GET", "/v1/status");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"missing or invalid token"})");
  // This token has the right length, 48 characters, but the wrong content, so a check of the
  // length alone would let it through.
  EXPECT_EQ(e2e::http(d.info.port, "GET", "/v1/status", std::string(48, '0')).status, 401);
  // The refused shutdown must also have no effect: the status request that follows needs the
  // daemon to be still running.
  EXPECT_EQ(e2e::http(d.info.port, "POST", "/v1/shutdown").status, 401);

  auto reply = d.call("GET", "/v1/status");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(reply.headers, HasSubstr("application/json"));
  auto status = tervik::json::from_json<tervik::control::StatusView>(reply.body);
  EXPECT_EQ(status.version, "0.3.3");
  EXPECT_EQ(status.me.name, "e2e");
  EXPECT_EQ(status.me.slug, "e2e");
  EXPECT_TRUE(status.me.is_self);
  EXPECT_TRUE(status.me.online);
#if defined(__APPLE__)
  EXPECT_EQ(status.me.platform, "macos");
#else
  EXPECT_EQ(status.me.platform, "linux");
#endif
  EXPECT_EQ(status.addr.id, status.me.id);
  // A fresh home has joined no circle.
  EXPECT_EQ(status.circle, std::nullopt);
  EXPECT_EQ(status.proxy_port, 0);
  EXPECT_EQ(status.models_port, 0);
  EXPECT_EQ(status.workshop_dir, (home.data() / "Workshop").string());
  ASSERT_TRUE(status.update);
  EXPECT_EQ(status.update->current_version, "0.3.3");
  // The token query form works as well.
  EXPECT_EQ(e2e::http(d.info.port, "GET", "/v1/status?token=" + d.info.token).status, 200);
  EXPECT_EQ(shut_down(d), 0);
}

// Each case gets its own home, and run() is enough because the daemon is expected to end by
// itself. 65536 is one above the largest 16-bit port, 65535, and gets another message than text
// that is no number. A blank before the digits is not skipped, and an empty value is an error, not
// the same as an unset one.
TEST(DaemonStart, BadPortOverrideFailsTheStart) {
  struct Case {
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {" 8080", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"65536", "number too large to fit in target type"},
      {"", "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    e2e::Home home;
    home.env["TERVIK_CONTROL_PORT"] = c.value;
    auto r = home.run({"daemon"});
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_EQ(r.err, fmt::format("error: {}\n", c.message)) << "'" << c.value << "'";
    EXPECT_FALSE(fs::exists(home.data() / "control.json"));
  }
  // A leading plus sign is fine.
  e2e::Home home;
  home.env["TERVIK_CONTROL_PORT"] = "+" + std::to_string(home.control_port);
  auto d = start(home);
  EXPECT_EQ(d.info.port, home.control_port);
  EXPECT_EQ(shut_down(d), 0);
}

TEST(DaemonStart, NeedsAHome) {
  e2e::Home home;
  // Both variables have to go: with TERVIK_HOME set the data directory would not depend on HOME,
  // and the error would not appear.
  home.env.erase("TERVIK_HOME");
  home.env.erase("HOME");
  auto r = home.run({"daemon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: HOME is not set\n");

  // Without TERVIK_HOME the data directory lies below HOME.
  e2e::Home below;
  below.env.erase("TERVIK_HOME");
  auto p = below.spawn({"daemon"});
  fs::path control = below.home() / "Library/Application Support/Tervik/control.json";
  // The file is polled by hand because it lies below HOME here, not in the directory start()
  // watches. 500 rounds of 10 ms give the daemon about 5 seconds.
  for (int i = 0; i < 500 && !fs::exists(control); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(control));
  // SIGINT is handled once the daemon serves; before that it ends the
  // process at once.
  auto info = tervik::json::from_json<tervik::control::ControlInfo>(e2e::slurp(control));
  EXPECT_EQ(e2e::http(info.port, "GET", "/v1/status", info.token).status, 200);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(10s), 0);
  EXPECT_FALSE(fs::exists(control));
  EXPECT_TRUE(fs::exists(below.home() / "Tervik/Workshop"));
}

TEST(DaemonStop, SigintStopsInOrder) {
  e2e::Home home;
  auto d = start(home);
  // An answered request shows that the daemon is serving, so the signal meets its handler and not
  // the default action.
  ASSERT_EQ(d.call("GET", "/v1/status").status, 200);
  d.process.signal(SIGINT);
  // Status 0 means that the handler ran and the process left by a normal exit.
  EXPECT_EQ(d.process.wait(10s), 0);
  EXPECT_THAT(d.process.out(), HasSubstr(" INFO interrupted\n"));
  EXPECT_FALSE(fs::exists(home.data() / "control.json"));
  EXPECT_EQ(d.process.err(), "");
}

TEST(DaemonStart, TakenControlPortFallsBackToARandomOne) {
  e2e::Home home;
  TakenPort taken;
  home.env["TERVIK_CONTROL_PORT"] = std::to_string(taken.port);
  auto d = start(home);
  // The port comes from control.json, so the file must name the port really bound, not the one
  // asked for.
  EXPECT_NE(d.info.port, taken.port);
  EXPECT_EQ(d.call("GET", "/v1/status").status, 200);
  EXPECT_EQ(shut_down(d), 0);
  std::string out = d.process.out();
  // The reason between the parentheses is not compared; the two checks cover the text on either
  // side of it.
  EXPECT_THAT(out, HasSubstr(fmt::format(" WARN control port {} unavailable (", taken.port)));
  EXPECT_THAT(out, HasSubstr("); using a random port\n"));
  EXPECT_THAT(out, HasSubstr(fmt::format("control API on http://127.0.0.1:{}\n", d.info.port)));
  // The token never reaches the log.
  EXPECT_THAT(out, Not(HasSubstr(d.info.token)));
}

TEST(DaemonLog, FilterFromTervikLog) {
  struct Case {
    // Keeps an unset variable apart from one set to an empty string: unset gives the default
    // output, empty gives none.
    std::optional<std::string> filter;
    bool info;  // INFO lines of the daemon appear
    bool warn;  // the control server's WARN line appears
  };
  // With "error,tervik_core::daemon=info" the general level hides the control server's warning
  // while the daemon's own module still logs at INFO. In the last case the directive names a
  // module below the daemon's, so it does not raise the daemon itself and only the WARN line
  // remains.
  const Case cases[] = {
      {std::nullopt, true, true},
      {"", false, false},
      {"warn", false, true},
      {"info,nonsense=loud", true, true},  // one bad directive: the default holds
      {"error,tervik_core::daemon=info", true, false},
      {"warn,tervik_core::daemon::other=trace", false, true},
  };
  for (const auto& c : cases) {
    e2e::Home home;
    // The taken port makes every case produce the fallback warning, so whether it appears depends
    // on the filter alone.
    TakenPort taken;
    home.env["TERVIK_CONTROL_PORT"] = std::to_string(taken.port);
    if (c.filter) home.env["TERVIK_LOG"] = *c.filter;
    auto d = start(home);
    EXPECT_EQ(shut_down(d), 0);
    std::string out = d.process.out();
    std::string label = c.filter ? "'" + *c.filter + "'" : "unset";
    EXPECT_EQ(out.find(" INFO control API on") != std::string::npos, c.info) << label << ": " << out;
    EXPECT_EQ(out.find(" WARN control port") != std::string::npos, c.warn) << label << ": " << out;
    if (c.filter && c.filter->empty()) {
      EXPECT_EQ(out, "");
    }
    EXPECT_THAT(out, Not(HasSubstr("\x1b"))) << "NO_COLOR is set";
  }
}

TEST(DaemonStart, SecondDaemonOnTheSameHomeIsRefused) {
  e2e::Home home;
  auto first = start(home);
  std::string control = e2e::slurp(home.data() / "control.json");
  // The second daemon is expected to end by itself, so run() can wait for it.
  auto second = home.run({"daemon"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err,
            "error: another Tervik daemon is already running with the data directory " + home.data().string() + "\n");
  // A refused daemon must neither overwrite nor remove this file on its way out; otherwise clients
  // would lose the first daemon, which goes on serving.
  EXPECT_EQ(e2e::slurp(home.data() / "control.json"), control);
  EXPECT_EQ(first.call("GET", "/v1/status").status, 200);
  EXPECT_EQ(shut_down(first), 0);
}

TEST(DaemonConfig, PatchRoundTripAndRefusedPatchChangesNothing) {
  e2e::Home home;
  auto d = start(home);
  fs::path file = home.data() / "config.json";

  auto shown = d.call("GET", "/v1/config");
  ASSERT_EQ(shown.status, 200);
  EXPECT_THAT(shown.body, HasSubstr(R"("machine_name":"e2e")"));  // the override is live
  EXPECT_THAT(shown.body, Not(HasSubstr(" ")));                   // compact

  // Approvers are saved as machine ids; outside a circle only this machine resolves.
  std::string status = d.call("GET", "/v1/status").body;
  // 12 is the length of the text searched for, "me":{"id":" with all its quotes, so the copy
  // starts at the first character of the id and takes its 64 characters.
  std::string self_id = status.substr(status.find(R"("me":{"id":")") + 12, 64);
  // One request shows four rules: the name loses its outer blanks, the channel is trimmed and put
  // in lower case, "me" becomes this machine's id, and the control port is ignored without making
  // the patch fail.
  auto patched =
      d.call("PATCH", "/v1/config",
             R"({"machine_name":"  Studio  ","update_channel":" Beta ","remote_approvers":["me"],"control_port":1})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_THAT(patched.body, HasSubstr(R"("machine_name":"Studio")"));
  EXPECT_THAT(patched.body, HasSubstr(R"("update_channel":"beta")"));
  EXPECT_THAT(patched.body, HasSubstr(R"("remote_approvers":[")" + self_id + R"("])"));
  EXPECT_EQ(d.call("GET", "/v1/config").body, patched.body);
  // This text is the baseline for the refused patches below, each of which must leave the file
  // exactly so.
  std::string written = e2e::slurp(file);
  EXPECT_THAT(written, HasSubstr("\"machine_name\": \"Studio\""));
  EXPECT_THAT(written, HasSubstr("\"update_channel\": \"beta\""));
  EXPECT_THAT(written, HasSubstr("\"control_port\": 7770"));  // not a patchable setting

  struct Case {
    const char* body;
    const char* content_type;
    int status;
    const char* reply;
  };
  // The first two bodies join a valid auto_update with a bad second field, so a daemon that
  // applied fields one by one would be caught. Columns count characters from 1: in
  // {"auto_update":"no"} the value's closing quote is the 19th. A null reply means that only the
  // status is compared, as for the truncated body.
  const Case refused[] = {
      {R"({"auto_update":false,"update_channel":"nightly build"})", "application/json", 400,
       R"({"error":"invalid update channel 'nightly build'"})"},
      {R"({"auto_update":false,"machine_name":"   "})", "application/json", 400,
       R"({"error":"machine name cannot be empty"})"},
      {R"({"auto_update":false})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {R"({"auto_update":"no"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: auto_update: invalid type: string \"no\", "
       "expected a boolean at line 1 column 19"},
      {R"({"remote_approvers":["a",1]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: remote_approvers.1: invalid type: integer `1`, "
       "expected a string at line 1 column 26"},
      {R"([null,null])", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: .: invalid length 2, expected struct ConfigPatch "
       "with 6 elements at line 1 column 11"},
      {R"({"auto_update":)", "application/json", 400, nullptr},
  };
  for (const auto& c : refused) {
    auto r = d.call("PATCH", "/v1/config", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.reply) {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
    EXPECT_EQ(e2e::slurp(file), written) << c.body;
    // The file and the live settings are checked separately, since a patch could reach one and not
    // the other.
    EXPECT_EQ(d.call("GET", "/v1/config").body, patched.body) << c.body;
  }
  EXPECT_EQ(shut_down(d), 0);
}

}  // namespace

namespace {

// The update view of the status reply counts the agent sessions that run.
TEST(DaemonStatus, UpdateViewCountsRunningSessions) {
  e2e::Home home;
  tervik::testing::FakeAgents fake_agents(home.root());
  // The script blocks in `read` because nobody types anything, so the session is still running
  // when it is counted.
  fake_agents.add("claude-code", "sleeper", "#!/bin/sh\nread x\n");
  fake_agents.write_config(home.data());
  home.env["SHELL"] = "/bin/sh";
  auto d = start(home);
  auto running = [&] {
    auto reply = d.call("GET", "/v1/status");
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto status = tervik::json::from_json<tervik::control::StatusView>(reply.body);
    // 99 stands for a reply without an update view and differs from both expected counts, so the
    // comparison fails instead of reading an empty optional.
    return status.update ? status.update->running_sessions : 99;
  };
  EXPECT_EQ(running(), 0u);
  auto started = home.run({"agent", "start", "claude-code", "--detach", "--cwd", home.root().string()});
  ASSERT_EQ(started.status, 0) << started.err;
  // There is no polling here: the session must be counted by the time the start command returns.
  EXPECT_EQ(running(), 1u);
  // The session is still running at this point, and the shutdown must succeed all the same.
  EXPECT_EQ(shut_down(d), 0);
}

}  // namespace

namespace {

// Port 0 asks the system for a free port. That is a choice and not a fallback, so the warning of
// the taken-port case must not appear.
TEST(DaemonStart, ControlPortZeroTakesAFreePortWithoutAWarning) {
  e2e::Home home;
  home.env["TERVIK_CONTROL_PORT"] = "0";
  auto d = start(home);
  // control.json has to hold the port the system gave, not the 0 that was asked for; no client
  // could connect otherwise.
  ASSERT_NE(d.info.port, 0);
  EXPECT_EQ(d.call("GET", "/v1/status").status, 200);
  EXPECT_EQ(shut_down(d), 0);
  std::string out = d.process.out();
  EXPECT_THAT(out, HasSubstr(fmt::format(" INFO control API on http://127.0.0.1:{}\n", d.info.port)));
  // The log is read after the exit, so this covers the whole run, shutdown included.
  EXPECT_THAT(out, Not(HasSubstr("WARN")));
}

}  // namespace
