// The diagnostics of a real daemon over its control API, with a loopback
// stand-in for the rendezvous server; and the refusal of approvers that
// name no machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/control/control_info.hpp"
#include "core/control/status_view.hpp"
#include "core/daemon/doctor_report.hpp"
#include "core/util/json.hpp"
#include "core/agents/views.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/e2e/peer_fixture.hpp"
#include "tests/support/fake_agents.hpp"

using tervik::agents::AgentsView;
using tervik::agents::MachineAgents;

using tervik::control::StatusView;

using tervik::daemon::DoctorCheck;
using tervik::daemon::DoctorReport;

namespace tervik {
namespace {

using namespace std::chrono_literals;

// Answers GET /healthz with 204 on loopback until destroyed.
struct HealthServer {
  e2e::HttpStandIn http{[](const std::string& path) -> std::optional<std::string> {
    return path == "/healthz" ? "HTTP/1.1 204 No Content\r\n\r\n"
                              : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  }};
  std::uint16_t port = http.port;
};

// A running daemon in a temporary home.
struct RunningDaemon {
  // Declared before daemon so that it is destroyed after it: the process is gone before its
  // directory and output files are.
  e2e::Home home;
  std::optional<e2e::Process> daemon;
  std::string token;

  // Fill home.env and write config.json before calling this, since the child gets its environment
  // when it is spawned. A failed ASSERT leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test too.
  void start() {
    daemon.emplace(home.spawn({"daemon"}));
    // The daemon picks up requests some time after the spawn; a non-empty control.json, awaited
    // for up to 10 s, marks that point and carries the token the requests need.
    auto info = home.wait_for_file("control.json");
    ASSERT_TRUE(info) << daemon->err();
    token = json::from_json<control::ControlInfo>(*info).token;
  }
  // SIGINT gives the daemon up to 10 s to end by itself. If it is still running then, the Process
  // destructor kills it with SIGKILL.
  ~RunningDaemon() {
    if (daemon) {
      daemon->signal(SIGINT);
      daemon->wait(10s);
    }
  }
  DoctorReport doctor() {
    auto r = e2e::http(home.control_port, "GET", "/v1/doctor", token);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::from_json<DoctorReport>(r.body);
  }
};

// If a name occurs twice, the last check wins. Looking up a missing name with [] inserts an empty
// check, so test for presence with count() before using [] on that name.
std::map<std::string, DoctorCheck> by_name(const DoctorReport& r) {
  std::map<std::string, DoctorCheck> m;
  for (const DoctorCheck& c : r.checks) m[c.name] = c;
  return m;
}

TEST(DoctorE2E, EveryCheckOfAFreshDaemon) {
  HealthServer rendezvous;
  RunningDaemon d;
  std::string url = "http://127.0.0.1:" + std::to_string(rendezvous.port) + "/";
  d.home.env["TERVIK_RENDEZVOUS"] = url;
  ASSERT_NO_FATAL_FAILURE(d.start());

  DoctorReport report = d.doctor();
  std::vector<std::string> names;
  for (const DoctorCheck& c : report.checks) {
    names.push_back(c.name);
    EXPECT_TRUE(c.status == "ok" || c.status == "warn" || c.status == "fail") << c.name;
  }
  // The comparison covers order as well as names.
  std::vector<std::string> want{"Rendezvous", "Relay",      "Direct addresses", "Port mapping",  "Circle",
                                "Workshop",   "Agent CLIs", "Remote agents",    "Model servers", "Screen Sharing"};
  // The Updates check is optional. With 11 names instead of 10 the extra one has to be Updates, in
  // last place; any other name or position fails the comparison.
  if (names.size() == want.size() + 1) want.push_back("Updates");
  EXPECT_EQ(names, want);

  auto c = by_name(report);
  EXPECT_EQ(c["Rendezvous"].status, "ok");
  EXPECT_EQ(c["Rendezvous"].detail, url + " reachable");
  // The endpoint is bound on loopback; relays are on by default but none is
  // reachable through this transport yet.
  EXPECT_EQ(c["Relay"].status, "fail");
  EXPECT_EQ(c["Direct addresses"].status, "ok");
  // MatchesRegex has to match the whole detail, so a second address after the first would fail.
  EXPECT_THAT(c["Direct addresses"].detail, ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(c["Port mapping"].detail, "not used: the peer endpoint is bound to one address");
  EXPECT_EQ(c["Circle"].status, "warn");
  EXPECT_EQ(c["Circle"].detail, "not in a circle yet (tervik pair / tervik add)");
  EXPECT_EQ(c["Remote agents"].status, "ok");
  EXPECT_EQ(c["Model servers"].status, "ok");
  EXPECT_EQ(c["Screen Sharing"].status, "ok");
  if (c.count("Updates")) {
    EXPECT_NE(c["Updates"].status, "fail");
  }

  // The command line shows the same checks.
  auto cli = d.home.run({"doctor", "--json"});
  ASSERT_EQ(cli.status, 0) << cli.err;
  DoctorReport shown = json::from_json<DoctorReport>(cli.out);
  // An ASSERT, because the loop below indexes both lists with the same i.
  ASSERT_EQ(shown.checks.size(), report.checks.size()) << cli.out;
  for (std::size_t i = 0; i < shown.checks.size(); ++i) {
    EXPECT_EQ(shown.checks[i].name, report.checks[i].name);
    EXPECT_EQ(shown.checks[i].status, report.checks[i].status) << shown.checks[i].name;
  }
}

TEST(DoctorE2E, UnreachableRendezvousAndDisabledRelaysOnlyWarn) {
  RunningDaemon d;
  // The port was bound and closed again, so with no listener there a connection is refused at once
  // instead of timing out.
  std::uint16_t dead = e2e::free_port();
  std::string url = "http://127.0.0.1:" + std::to_string(dead);
  d.home.env["TERVIK_RENDEZVOUS"] = url;
  // Home creates only the HOME directory, so the data directory has to exist before the file can
  // be opened. The temporary stream closes at the end of its statement, which puts the settings on
  // disk before the daemon starts.
  std::filesystem::create_directories(d.home.data());
  std::ofstream(d.home.data() / "config.json") << R"({"disable_relay": true, "workshop_enabled": false,
                                                      "agents_enabled": false})";
  ASSERT_NO_FATAL_FAILURE(d.start());

  auto c = by_name(d.doctor());
  EXPECT_EQ(c["Rendezvous"].status, "warn");
  EXPECT_EQ(c["Rendezvous"].detail, url + " not reachable — pairing will fail, existing circles still work");
  EXPECT_EQ(c["Relay"].status, "warn");
  EXPECT_EQ(c["Relay"].detail, "relays disabled; only direct connections");
  // A disabled part is left out of the report altogether, not listed with a warning.
  EXPECT_EQ(c.count("Workshop"), 0u);
  EXPECT_EQ(c.count("Screen Sharing"), 0u);
}

TEST(DoctorE2E, AgentCLIsWorkshopAndUpdatesComeFromTheDaemonsParts) {
  RunningDaemon d;
  d.home.env["TERVIK_RENDEZVOUS"] = "http://127.0.0.1:" + std::to_string(e2e::free_port());
  // spawn() passes env as the child's entire environment, so the test runner's own SHELL does not
  // reach the daemon.
  d.home.env["SHELL"] = "/bin/sh";
  tervik::testing::FakeAgents fake_agents(d.home.root());
  fake_agents.add("claude-code", "fake-claude", "#!/bin/sh\nexit 0\n");
  fake_agents.write_config(d.home.data());
  ASSERT_NO_FATAL_FAILURE(d.start());

  auto c = by_name(d.doctor());
  EXPECT_EQ(c["Agent CLIs"].status, "ok");
  EXPECT_EQ(c["Agent CLIs"].detail, "Claude Code [native]");
  EXPECT_EQ(c["Workshop"].status, "ok");
  EXPECT_EQ(c["Workshop"].detail,
            (d.home.home() / "Tervik/Workshop").string() + " — 0 file(s), 0 awaiting approval, 0 kept local");
  // Home points the update feed at a loopback port, so a check that is present is expected to
  // report a failed lookup as a warning.
  if (c.count("Updates")) {
    EXPECT_EQ(c["Updates"].status, "warn");
    EXPECT_THAT(c["Updates"].detail, ::testing::StartsWith("could not check "));
  }
}

TEST(DoctorE2E, DoctorRunsThatWaitOnTheRendezvousHoldNothingElse) {
  // A rendezvous server that takes requests and never answers: every doctor
  // run waits out its 5-second limit.
  e2e::HttpStandIn silent{[](const std::string&) -> std::optional<std::string> { return std::nullopt; }};
  // Declared after the silent server, so the daemon stops before that server closes the
  // connections it holds.
  RunningDaemon d;
  d.home.env["TERVIK_RENDEZVOUS"] = silent.url("");
  ASSERT_NO_FATAL_FAILURE(d.start());

  constexpr int RUNS = 24;  // more than the blocking pool has threads
  std::atomic<int> done{0};
  std::vector<std::thread> runs;
  auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < RUNS; ++i) {
    // From here to the joins only EXPECT is used: an ASSERT would return with joinable threads,
    // and destroying those ends the whole program.
    runs.emplace_back([&] {
      auto r = e2e::http(d.home.control_port, "GET", "/v1/doctor", d.token);
      if (r.status == 200) ++done;
    });
  }
  // Lets the runs reach the daemon and start waiting before the other requests are timed.
  std::this_thread::sleep_for(500ms);
  // Other requests do not wait behind the doctor runs.
  auto asked = std::chrono::steady_clock::now();
  auto config = e2e::http(d.home.control_port, "GET", "/v1/config", d.token);
  auto agents = e2e::http(d.home.control_port, "GET", "/v1/agents", d.token);
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(agents.status, 200);
  // A request stuck behind a run would need about 4.5 s more (5 s less the 500 ms slept), well
  // over this bound, which covers both requests together.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  for (auto& t : runs) t.join();
  EXPECT_EQ(done, RUNS);
  // The runs went side by side, not one after another.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
}

TEST(ApproversE2E, NamesThatMatchNoMachineAreRefusedAndChangeNothing) {
  RunningDaemon d;
  d.home.env["TERVIK_RENDEZVOUS"] = "http://127.0.0.1:9";
  ASSERT_NO_FATAL_FAILURE(d.start());
  auto r = e2e::http(d.home.control_port, "PATCH", "/v1/config", d.token, R"({"remote_approvers":["studio"]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"remote_approvers: no machine 'studio' in the circle"})");
  r = e2e::http(d.home.control_port, "PATCH", "/v1/config", d.token, R"({"remote_approvers":["self"]})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto status = e2e::http(d.home.control_port, "GET", "/v1/status", d.token);
  std::string id = json::from_json<StatusView>(status.body).me.id.to_hex();
  // Here r is the reply to the second PATCH. "self" has been replaced by this machine's hex id,
  // and the brackets in the pattern prove it is the sole entry.
  EXPECT_NE(r.body.find(R"("remote_approvers":[")" + id + R"("])"), std::string::npos) << r.body;
}

TEST(AgentsGateE2E, DoctorAndOtherMembersShowWhatTheGateDoes) {
  e2e::TestNetwork net({"alpha", "beta"}, R"("gossip_interval_secs":1)");
  // Remote starts allowed, but no sessions at all: every remote start is refused.
  std::ofstream(net[1].home.data() / "config.json")
      << R"({"gossip_interval_secs":1,"agents_enabled":false,"allow_remote_agents":true})";
  // Beta's file has to be written before this. Opening it truncated what was there, which is why
  // it repeats the gossip interval.
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  e2e::TestDaemon& alpha = net[0];
  e2e::TestDaemon& beta = net[1];

  auto r = beta.home.run({"--json", "doctor"}, 60s);
  ASSERT_EQ(r.status, 0) << r.err;
  bool seen = false;
  // The loop binds to a data member of the temporary report, which keeps the whole report alive
  // until the loop ends.
  for (const auto& check : json::from_json<DoctorReport>(r.out).checks) {
    if (check.name != "Remote agents") continue;
    seen = true;
    EXPECT_EQ(check.detail, "off (this machine runs no agent sessions)");
  }
  // Without this flag a report lacking the check would pass unnoticed.
  EXPECT_TRUE(seen) << r.out;

  // Alpha hears of beta by gossip and shows it as not accepting sessions.
  std::optional<MachineAgents> shown;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    auto agents = alpha.home.run({"--json", "agents"});
    ASSERT_EQ(agents.status, 0) << agents.err;
    for (const auto& m : json::from_json<AgentsView>(agents.out).machines) {
      // The first sighting of beta ends the wait, whatever its flag says, so the flag has to be
      // right from the start.
      if (m.machine.id == net.circle.ids[1]) shown = m;
    }
    if (!shown) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->accepts_remote_agents);
  EXPECT_THAT(alpha.home.run({"agents"}).out, ::testing::HasSubstr(" — does not accept remote sessions"));
}

}  // namespace
}  // namespace tervik
