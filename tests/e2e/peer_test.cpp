// Daemons of one circle talking over the peer network on loopback: gossip
// shows every member online, agent sessions are started, typed into, peeked
// at and stopped on another machine, a dead member goes offline and comes
// back, an outsider is refused, and a removed member is cut off and learns
// of it.
#include <csignal>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/agents/views.hpp"
#include "core/control/status_view.hpp"
#include "core/daemon/doctor_report.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/peer_fixture.hpp"
#include "tests/e2e/ws_client.hpp"
#include "tests/support/fake_agents.hpp"

using tervik::config::MachineView;

using tervik::agents::AgentsView;
using tervik::agents::SessionPeek;

using tervik::control::StatusView;

using tervik::daemon::DoctorReport;

namespace tervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::eventually;
using ::testing::HasSubstr;

StatusView status_of(e2e::TestDaemon& d) {
  auto r = d.home.run({"--json", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  return json::from_json<StatusView>(r.out);
}

std::optional<MachineView> member(const StatusView& v, const MachineId& id) {
  if (!v.circle) return std::nullopt;
  for (const auto& m : v.circle->members) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

bool sees_online(e2e::TestDaemon& d, const MachineId& id) {
  auto m = member(status_of(d), id);
  return m && m->online;
}

// Greets, echoes one line of input and exits 3.
constexpr const char* ECHOER = R"(#!/bin/sh
echo "hello from $(hostname 2>/dev/null || echo here) $1"
read answer
echo "got=$answer"
exit 3
)";

std::string agent_config(e2e::TestDaemon& d) {
  tervik::testing::FakeAgents fake_agents(d.home.root());
  fake_agents.add("claude-code", "echoer", ECHOER);
  d.home.env["SHELL"] = "/bin/sh";
  return fake_agents.programs_json();
}

TEST(PeerE2E, EveryMemberIsOnlineWithinOneRound) {
  e2e::TestNetwork net({"studio", "laptop", "mini"}, R"("gossip_interval_secs":1)");
  ASSERT_NO_FATAL_FAILURE(net.start_all());

  for (std::size_t i = 0; i < net.size(); ++i) {
    bool all = eventually(
        [&] {
          StatusView v = status_of(net[i]);
          for (std::size_t j = 0; j < net.size(); ++j) {
            auto m = member(v, net.circle.ids[j]);
            if (!m || !m->online) return false;
          }
          return true;
        },
        10s);
    EXPECT_TRUE(all) << net[i].home.env["TERVIK_NAME"];
  }

  StatusView v = status_of(net[1]);
  // The status shows this machine's real direct address.
  EXPECT_EQ(v.addr, net.address_of(1));
  for (std::size_t j : {0u, 2u}) {
    auto m = member(v, net.circle.ids[j]);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->connection, std::optional<std::string>("direct"));
    EXPECT_TRUE(m->latency_ms.has_value());
    EXPECT_EQ(m->version, v.version);
    EXPECT_FALSE(m->last_error.has_value());
  }

  // The doctor checks each other member over its connection.
  auto doctor = net[0].call("GET", "/v1/doctor");
  ASSERT_EQ(doctor.status, 200) << doctor.body;
  bool checked = false;
  for (const auto& c : json::from_json<DoctorReport>(doctor.body).checks) {
    if (c.name == "Peer laptop") {
      checked = true;
      EXPECT_EQ(c.status, "ok");
      EXPECT_THAT(c.detail, ::testing::MatchesRegex("direct, [0-9]+ ms"));
    }
  }
  EXPECT_TRUE(checked);

  // Each machine saved the addresses the others reported.
  auto saved = json::from_json<std::map<MachineId, EndpointAddr>>(e2e::slurp(net[2].home.data() / "peers.json"));
  EXPECT_EQ(saved.at(net.circle.ids[0]), net.address_of(0));
}

TEST(PeerE2E, SessionsOnAnotherMachine) {
  // Each machine runs the same fake agent under the claude-code adapter.
  e2e::TestNetwork net({"studio", "laptop"});
  for (std::size_t i = 0; i < net.size(); ++i) {
    std::ofstream(net[i].home.data() / "config.json") << "{\"gossip_interval_secs\":1," << agent_config(net[i]) << "}";
  }
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  auto& studio = net[0];
  auto& laptop = net[1];
  ASSERT_TRUE(eventually([&] { return sees_online(studio, net.circle.ids[1]); }));

  std::vector<std::string> start{"agent",  "start",    "claude-code", "--on",
                                 "laptop", "--detach", "--cwd",       laptop.home.root().string(),
                                 "--",     "remote"};
  // Refused until the laptop takes sessions from other machines.
  auto refused = studio.home.run(start);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "error: laptop does not accept agent sessions from other machines (enable it in Tervik settings)\n");

  auto allow = laptop.home.run({"config", "set", "allow-remote-agents", "true"});
  ASSERT_EQ(allow.status, 0) << allow.err;
  auto started = studio.home.run(start);
  ASSERT_EQ(started.status, 0) << started.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started.out, m, std::regex("attach with: tervik agent attach laptop/([0-9a-f]{8})\n$")))
      << started.out;
  std::string id = m[1];
  std::string ref = "laptop/" + id;

  // The laptop runs it, started by the studio.
  auto local = json::from_json<AgentsView>(laptop.home.run({"--json", "agents"}).out);
  ASSERT_FALSE(local.machines.empty());
  ASSERT_EQ(local.machines[0].sessions.size(), 1u);
  EXPECT_EQ(local.machines[0].sessions[0].id, id);
  EXPECT_EQ(local.machines[0].sessions[0].started_by, net.circle.ids[0]);

  // The studio lists the sessions of both machines once gossip has them.
  EXPECT_TRUE(eventually([&] {
    auto view = json::from_json<AgentsView>(studio.home.run({"--json", "agents"}).out);
    bool self = false, remote = false;
    for (const auto& machine : view.machines) {
      if (machine.machine.is_self) self = true;
      if (machine.machine.id == net.circle.ids[1]) {
        remote = machine.accepts_remote_agents && machine.sessions.size() == 1 && machine.sessions[0].id == id;
      }
    }
    return self && remote;
  }));

  // Peek, type, and watch it finish.
  EXPECT_TRUE(eventually([&] {
    auto peek = studio.home.run({"agent", "peek", ref});
    return peek.status == 0 && peek.out.find("remote") != std::string::npos;
  }));
  auto send = studio.home.run({"agent", "send", ref, "over the wire"});
  EXPECT_EQ(send.status, 0) << send.err;
  EXPECT_TRUE(eventually([&] {
    auto peek = laptop.home.run({"agent", "peek", id});
    return peek.out.find("got=over the wire") != std::string::npos;
  }));
  auto remote_peek = studio.call("GET", "/v1/agents/laptop/" + id + "/peek");
  ASSERT_EQ(remote_peek.status, 200) << remote_peek.body;
  auto seen = json::from_json<SessionPeek>(remote_peek.body);
  EXPECT_THAT(seen.text, HasSubstr("got=over the wire"));
  EXPECT_TRUE(seen.exited);
  EXPECT_EQ(seen.exit_code, std::optional<std::int32_t>(3));

  // Stopping goes to the laptop too; an unknown session is the laptop's own refusal.
  auto stop = studio.home.run({"agent", "stop", ref});
  EXPECT_EQ(stop.status, 0) << stop.err;
  auto unknown = studio.call("POST", "/v1/agents/laptop/00000000/stop");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"no session '00000000'"})");
  auto typed = studio.call("POST", "/v1/agents/laptop/00000000/input", R"({"text":"x"})");
  EXPECT_EQ(typed.body, R"({"error":"no session '00000000'"})");
  // A refused attach shows the daemon's reason, not just the status line.
  auto attach = studio.home.run({"agent", "attach", "laptop/00000000"});
  EXPECT_EQ(attach.status, 1);
  EXPECT_EQ(attach.err, "error: attaching to the session: HTTP error: 400 Bad Request: no session '00000000'\n");
}

TEST(PeerE2E, AttachToASessionOnAnotherMachine) {
  e2e::TestNetwork net({"studio", "laptop"});
  for (std::size_t i = 0; i < net.size(); ++i) {
    std::ofstream(net[i].home.data() / "config.json")
        << "{\"gossip_interval_secs\":1,\"allow_remote_agents\":true," << agent_config(net[i]) << "}";
  }
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  auto& studio = net[0];
  ASSERT_TRUE(eventually([&] { return sees_online(studio, net.circle.ids[1]); }));
  auto started = studio.home.run({"agent", "start", "claude-code", "--on", "laptop", "--detach", "--cwd",
                                  net[1].home.root().string(), "--", "attached"});
  ASSERT_EQ(started.status, 0) << started.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started.out, m, std::regex("tervik agent attach laptop/([0-9a-f]{8})\n$")));
  std::string id = m[1];

  // An unknown session is the laptop's refusal, before the upgrade.
  e2e::WsClient unknown(studio.home.control_port, "/v1/agents/laptop/00000000/attach", studio.token);
  EXPECT_EQ(unknown.status(), 400);
  EXPECT_EQ(unknown.reply_body(), R"({"error":"no session '00000000'"})");

  // The replay, typed input and its echo, then the exit, all through the studio.
  e2e::WsClient ws(studio.home.control_port, "/v1/agents/laptop/" + id + "/attach?cols=90&rows=30", studio.token);
  ASSERT_EQ(ws.status(), 101) << ws.reply();
  std::optional<std::string> exit;
  std::string out = e2e::collect_output(ws, exit, 20s, "attached");
  EXPECT_THAT(out, HasSubstr("attached"));
  ws.send_binary("\x01over the wire\r");
  out += e2e::collect_output(ws, exit, 20s, "\x02");  // to the exit
  EXPECT_THAT(out, HasSubstr("got=over the wire"));
  EXPECT_EQ(exit, "3");
}

TEST(PeerE2E, ADeadMemberGoesOfflineAndComesBack) {
  e2e::TestNetwork net({"studio", "laptop"}, R"("gossip_interval_secs":1)");
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  const MachineId laptop = net.circle.ids[1];
  ASSERT_TRUE(eventually([&] { return sees_online(net[0], laptop); }));

  net[1].daemon->signal(SIGKILL);
  net[1].daemon->wait();
  net[1].daemon.reset();

  // Offline only after three failed polls and 30 s without contact; slow
  // replies until then.
  auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(
      [&] {
        auto m = member(status_of(net[0]), laptop);
        return m && !m->online;
      },
      120s));  // three polls of up to 15 s each, and 30 s without contact
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 25s);
  auto m = member(status_of(net[0]), laptop);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->last_error.has_value());
  EXPECT_EQ(m->connection, std::nullopt);

  // Back on its own port: online again with the next polls.
  ASSERT_NO_FATAL_FAILURE(net[1].start());
  EXPECT_TRUE(eventually([&] { return sees_online(net[0], laptop); }, 60s));
  EXPECT_TRUE(eventually([&] { return sees_online(net[1], net.circle.ids[0]); }, 60s));
}

TEST(PeerE2E, AMachineOutsideTheCircleIsRefused) {
  e2e::TestNetwork net({"studio", "laptop"}, R"("gossip_interval_secs":1)");
  // The stranger believes studio is in its circle; studio does not.
  e2e::TestNetwork other({"stranger"}, R"("gossip_interval_secs":1)");
  auto& stranger = other[0];
  auto circle = e2e::make_circle_in({{"stranger", stranger.home.data()}, {"studio", net[0].home.data()}});
  net.circle.write_to(net[0].home.data());  // the studio keeps its own circle
  std::map<MachineId, EndpointAddr> book{{net.circle.ids[0], net.address_of(0)}};
  std::ofstream(stranger.home.data() / "peers.json") << json::to_json_indented(book);
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  ASSERT_NO_FATAL_FAILURE(stranger.start());

  std::optional<MachineView> seen;
  EXPECT_TRUE(eventually([&] {
    seen = member(status_of(stranger), net.circle.ids[0]);
    return seen && seen->last_error && seen->last_error->find("403") != std::string::npos;
  }));
  ASSERT_TRUE(seen && seen->last_error);
  EXPECT_THAT(*seen->last_error, HasSubstr("not a circle member"));
  EXPECT_FALSE(seen->online);
  // The studio says whom it refused, and never lists the stranger.
  EXPECT_TRUE(eventually([&] {
    return net[0].daemon->out().find("refusing connection from non-member " + circle.ids[0].short_id()) !=
           std::string::npos;
  }));
  EXPECT_FALSE(member(status_of(net[0]), circle.ids[0]));
}

TEST(PeerE2E, ARemovedMemberIsCutOffAndLearnsIt) {
  e2e::TestNetwork net({"studio", "laptop", "mini"}, R"("gossip_interval_secs":1)");
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  for (std::size_t j : {1u, 2u}) {
    ASSERT_TRUE(eventually([&] { return sees_online(net[0], net.circle.ids[j]); }));
  }
  ASSERT_TRUE(eventually([&] { return sees_online(net[2], net.circle.ids[1]); }));

  auto removed = net[0].home.run({"remove", "laptop"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // The controller refuses the laptop at once.
  auto asked = net[1].call("GET", "/v1/agents/studio/00000000/peek");
  EXPECT_EQ(asked.status, 400) << asked.body;

  // The laptop learns it from the log and leaves; the others drop it.
  EXPECT_TRUE(eventually([&] { return !status_of(net[1]).circle.has_value(); }));
  EXPECT_THAT(net[1].daemon->out(), HasSubstr("this machine was removed from the circle"));
  EXPECT_FALSE(fs::exists(net[1].home.data() / "circle.json"));
  EXPECT_TRUE(eventually([&] { return !member(status_of(net[2]), net.circle.ids[1]).has_value(); }));
  EXPECT_TRUE(sees_online(net[2], net.circle.ids[0]));
}

TEST(PeerE2E, AMemberRenamesItselfThroughTheController) {
  e2e::TestNetwork net({"studio", "laptop"}, R"("gossip_interval_secs":1)");
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  ASSERT_TRUE(eventually([&] { return sees_online(net[1], net.circle.ids[0]); }));

  auto renamed = net[1].home.run({"config", "set", "machine-name", "air"});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  for (std::size_t i : {0u, 1u}) {
    EXPECT_TRUE(eventually([&] {
      auto m = member(status_of(net[i]), net.circle.ids[1]);
      return m && m->name == "air";
    })) << i;
  }
}

}  // namespace
}  // namespace tervik

namespace tervik {
namespace {

TEST(PeerE2E, AMachineWithASlowLoginShellStillAnswersInTime) {
  e2e::TestNetwork net({"studio", "laptop"}, R"("gossip_interval_secs":1)");
  // The laptop's login shell hangs: its adapter probe runs into its own
  // limit (20 s), longer than a status poll may take (15 s).
  fs::path slow = net[1].home.root() / "slow-shell";
  std::ofstream(slow) << "#!/bin/sh\nsleep 60\n";
  fs::permissions(slow, fs::perms::owner_all);
  net[1].home.env["SHELL"] = slow.string();
  ASSERT_NO_FATAL_FAILURE(net.start_all());

  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return sees_online(net[0], net.circle.ids[1]); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

}  // namespace
}  // namespace tervik
