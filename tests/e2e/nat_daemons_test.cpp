// Two full daemons of one circle behind two NATs (the transport's namespace
// lab), reaching each other through a relay that only their settings name:
// they find each other, gossip, and `tervik status` on each shows the other
// online, over a direct path where the NATs allow one and over the relay
// where direct UDP is blocked; over the relay, the studio attaches a terminal
// to a session it started on the laptop and forwards a laptop service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "core/control/control_info.hpp"
#include "core/daemon/doctor_report.hpp"
#include "core/services/views.hpp"
#include "core/util/json.hpp"
#include "e2e/circle_fixture.hpp"
#include "e2e/harness.hpp"
#include "e2e/pty_run.hpp"
#include "net/nat_lab.hpp"
#include "tunnels/support.hpp"
#include "tests/support/fake_agents.hpp"

namespace {

using tervik::transport::testing::LabProcess;
using tervik::transport::testing::NatLab;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* LAB_RELAY_URL = "http://203.0.113.1:8080";

// Greets, echoes one line of input and exits 3.
constexpr const char* ECHOER = R"(#!/bin/sh
echo "hello from the laptop"
read answer
echo "got=$answer"
exit 3
)";

struct LabMachine {
  e2e::Home home;
  NatLab::Host host;
  std::optional<LabProcess> daemon;
};

// `tervik status --json` run on the machine's own host.
std::string status_json(NatLab& lab, LabMachine& m) {
  auto p = lab.spawn(m.host, {TERVIK_BINARY, "status", "--json"}, m.home.env);
  p.wait_exit(20s);
  return p.out();
}

// Waits until `m`'s status shows the other machine online over `want` (one
// of the connection words); the last status text either way.
std::string wait_for_connection(NatLab& lab, LabMachine& m, const std::string& want, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    last = status_json(lab, m);
    if (last.find("\"connection\": \"" + want + "\"") != std::string::npos ||
        last.find("\"connection\":\"" + want + "\"") != std::string::npos) {
      return last;
    }
    std::this_thread::sleep_for(500ms);
  }
  return last;
}

struct TwoDaemons {
  NatLab lab;
  std::optional<LabProcess> relay;
  LabMachine studio{{}, NatLab::Host::a, {}}, laptop{{}, NatLab::Host::b, {}};

  // Runs a command of `m` on its own host.
  e2e::Result run(LabMachine& m, const std::vector<std::string>& args) {
    return lab.inside(m.host, [&] { return m.home.run(args, 60s); });
  }

  explicit TwoDaemons(bool block_direct) : TwoDaemons(NatLab::Options{.block_direct = block_direct}) {}
  explicit TwoDaemons(const NatLab::Options& options) : lab(options) {
    relay.emplace(
        lab.spawn(NatLab::Host::relay, {TERVIK_RELAY_BINARY, "--key", (lab.dir() / "relay.key").string(), "--listen",
                                        NatLab::RELAY_IP, "--port", "7842", "--http-port", "8080"}));
    if (!relay->wait_line("tervik-relay ", 20s)) throw std::runtime_error("relay did not start: " + relay->err());
    for (auto* m : {&studio, &laptop}) {
      m->home.env["TERVIK_NAME"] = m == &studio ? "studio" : "laptop";
      m->home.env["TERVIK_RENDEZVOUS"] = "http://127.0.0.1:9/";
      m->home.env["TERVIK_PEER_BIND"] = "0.0.0.0";
      m->home.env["TERVIK_RELAY_URL"] = LAB_RELAY_URL;
      m->home.env["SHELL"] = "/bin/sh";
      tervik::testing::FakeAgents fake_agents(m->home.root());
      fake_agents.add("claude-code", "echoer", ECHOER);
      fake_agents.write_config(m->home.data(),
                               fmt::format(R"(,"gossip_interval_secs":1,"allow_remote_agents":{})", m == &laptop));
    }
    auto circle = e2e::make_circle({&studio.home, &laptop.home});
    // Each knows only the other's relay: everything else is found through it.
    for (int i = 0; i < 2; ++i) {
      auto& me = i == 0 ? studio : laptop;
      std::string other = circle.ids[1 - i].to_hex();
      std::ofstream(me.home.data() / "peers.json")
          << fmt::format(R"({{"{}": {{"id": "{}", "addrs": [{{"Relay": "{}"}}]}}}})", other, other, LAB_RELAY_URL);
    }
    for (auto* m : {&studio, &laptop}) m->daemon.emplace(lab.spawn(m->host, {TERVIK_BINARY, "daemon"}, m->home.env));
    // Up before the first command: a command finding no daemon starts one of
    // its own, which would wait for the data directory and take over later.
    for (auto* m : {&studio, &laptop}) {
      auto until = std::chrono::steady_clock::now() + 30s;
      while (!fs::exists(m->home.data() / "control.json")) {
        if (std::chrono::steady_clock::now() > until)
          throw std::runtime_error("daemon did not start: " + m->daemon->err());
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  ~TwoDaemons() {
    for (auto* m : {&studio, &laptop}) {
      if (m->daemon) m->daemon->kill(SIGINT);
    }
  }
};

// The studio starts a session on the laptop, attaches a terminal to it in a
// pseudo-terminal and peeks at it, then forwards a laptop service and sends
// 4 MiB through it.
void attach_and_forward(TwoDaemons& t) {
  // The studio starts a session on the laptop and attaches its terminal to it.
  // The studio learns through gossip that the laptop takes sessions from
  // other machines.
  e2e::Result started;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    started = t.run(t.studio, {"agent", "start", "claude-code", "--on", "laptop", "--detach", "--cwd",
                               t.laptop.home.root().string()});
    if (started.err.find("does not accept agent sessions") == std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started.out, m, std::regex("tervik agent attach (laptop/[0-9a-f]{8})\n$")))
      << started.out;
  std::string ref = m[1];
  // A terminal on the studio attached to it: the greeting, a typed line and
  // its echo, and the session's end ends the attachment.
  t.lab.inside(NatLab::Host::a, [&] {
    e2e::PtyRun attach(t.studio.home, {"agent", "attach", ref});
    EXPECT_TRUE(attach.read_until("hello from the laptop", 60s)) << attach.out;
    attach.type("through the relay\r");
    EXPECT_TRUE(attach.read_until("got=through the relay", 60s)) << attach.out;
    EXPECT_EQ(attach.wait(60s), std::optional<int>(0)) << attach.out;
  });
  // The studio peeks at it too.
  auto peek = t.run(t.studio, {"agent", "peek", ref});
  EXPECT_NE(peek.out.find("got=through the relay"), std::string::npos) << peek.out << peek.err;

  // A service on the laptop, forwarded to a port on the studio.
  auto echo = t.lab.inside(NatLab::Host::b, [] { return std::make_unique<tervik::services::testing::EchoService>(); });
  auto exposed = t.run(t.laptop, {"expose", "web", std::to_string(echo->port())});
  ASSERT_EQ(exposed.status, 0) << exposed.err;
  std::optional<tervik::services::ForwardView> forward;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Gossip brings the laptop's services to the studio within a few rounds.
  while (!forward && std::chrono::steady_clock::now() < deadline) {
    auto r = t.run(t.studio, {"--json", "forward", "web.laptop"});
    if (r.status == 0) {
      forward = tervik::json::from_json<tervik::services::ForwardView>(r.out);
    } else {
      std::this_thread::sleep_for(500ms);
    }
  }
  ASSERT_TRUE(forward);
  std::string payload = tervik::services::testing::random_bytes(4 << 20, 18);
  std::string reply = t.lab.inside(NatLab::Host::a,
                                   [&] { return tervik::services::testing::round_trip(forward->local_port, payload); });
  EXPECT_TRUE(reply == payload) << reply.size();
}

#define NEEDS_LAB()                                             \
  do {                                                          \
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why; \
  } while (0)

TEST(NatDaemons, CircleMembersGoDirectBehindTwoNats) {
  NEEDS_LAB();
  TwoDaemons t(false);
  std::string studio = wait_for_connection(t.lab, t.studio, "direct", 60s);
  EXPECT_NE(studio.find("\"connection\": \"direct\""), std::string::npos) << studio << t.studio.daemon->err();
  std::string laptop = wait_for_connection(t.lab, t.laptop, "direct", 30s);
  EXPECT_NE(laptop.find("\"connection\": \"direct\""), std::string::npos) << laptop << t.laptop.daemon->err();
  // The doctor names the home relay found through the settings.
  auto doctor = t.run(t.studio, {"--json", "doctor"});
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  bool relay_ok = false;
  for (const auto& c : tervik::json::from_json<tervik::daemon::DoctorReport>(doctor.out).checks) {
    if (c.name == "Relay") relay_ok = c.status == "ok" && c.detail == "home relay http://203.0.113.1:8080";
  }
  EXPECT_TRUE(relay_ok) << doctor.out;
}

TEST(NatDaemons, CircleMembersStayOnTheRelayWhenDirectUdpIsBlocked) {
  NEEDS_LAB();
  TwoDaemons t(true);
  std::string studio = wait_for_connection(t.lab, t.studio, "relay", 60s);
  EXPECT_NE(studio.find("\"connection\": \"relay\""), std::string::npos) << studio << t.studio.daemon->err();
  std::string laptop = wait_for_connection(t.lab, t.laptop, "relay", 30s);
  EXPECT_NE(laptop.find("\"connection\": \"relay\""), std::string::npos) << laptop << t.laptop.daemon->err();

  ASSERT_NO_FATAL_FAILURE(attach_and_forward(t));
  // Still on the relay, and still online.
  studio = status_json(t.lab, t.studio);
  EXPECT_NE(studio.find("\"connection\": \"relay\""), std::string::npos) << studio;
}

// The studio's "Port mapping" doctor line, once it no longer says that it is
// asking; the last one either way.
tervik::daemon::DoctorCheck port_mapping_line(TwoDaemons& t, std::chrono::seconds limit) {
  tervik::daemon::DoctorCheck last;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    auto doctor = t.run(t.studio, {"--json", "doctor"});
    if (doctor.status == 0) {
      for (const auto& c : tervik::json::from_json<tervik::daemon::DoctorReport>(doctor.out).checks) {
        if (c.name == "Port mapping") last = c;
      }
      if (last.detail.rfind("asking", 0) != 0 && !last.detail.empty()) return last;
    }
    std::this_thread::sleep_for(500ms);
  }
  return last;
}

// Waits until the studio publishes its mapped address in its status and the
// laptop has it in its address book (from gossip); true when both hold.
bool mapped_address_reaches_laptop(TwoDaemons& t, std::chrono::seconds limit) {
  std::string mapped = fmt::format("\"Ip\": \"{}:", NatLab::NAT_A_PUBLIC_IP);
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    bool published = status_json(t.lab, t.studio).find(mapped) != std::string::npos;
    bool known = e2e::slurp(t.laptop.home.data() / "peers.json").find(NatLab::NAT_A_PUBLIC_IP) != std::string::npos;
    if (published && known) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

// POST /v1/network/changed to the studio's daemon.
void studio_network_changed(TwoDaemons& t) {
  auto info = tervik::json::from_json<tervik::control::ControlInfo>(e2e::slurp(t.studio.home.data() / "control.json"));
  auto reply = t.lab.inside(NatLab::Host::a,
                            [&] { return e2e::http(info.port, "POST", "/v1/network/changed", info.token, "{}"); });
  EXPECT_EQ(reply.status, 200) << reply.body;
}

// Stops the studio's daemon; true when the router's mappings are gone then.
// `log` receives what the daemon printed.
bool stop_studio_and_check_mappings_gone(TwoDaemons& t, std::string& log) {
  t.studio.daemon->kill(SIGINT);
  log = t.studio.daemon->out() + t.studio.daemon->err();
  t.studio.daemon.reset();
  for (int i = 0; i < 50; ++i) {
    if (t.lab.router_mappings().empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(NatDaemons, BehindASymmetricNatWithoutPortMappingOnlyTheRelayJoinsTwoMembers) {
  NEEDS_LAB();
  TwoDaemons t(NatLab::Options{.symmetric_a = true});
  std::string studio = wait_for_connection(t.lab, t.studio, "relay", 60s);
  ASSERT_NE(studio.find("\"connection\": \"relay\""), std::string::npos) << studio << t.studio.daemon->err();
  // Punching has had its rounds (each a few seconds of pings): still relayed.
  std::this_thread::sleep_for(10s);
  EXPECT_NE(status_json(t.lab, t.studio).find("\"connection\": \"relay\""), std::string::npos);
  EXPECT_NE(status_json(t.lab, t.laptop).find("\"connection\": \"relay\""), std::string::npos);
  auto line = port_mapping_line(t, 30s);
  EXPECT_EQ(line.detail, "none: the gateway 198.18.1.1 answered neither PCP, NAT-PMP nor UPnP IGD");
  EXPECT_EQ(line.status, "ok");
}

struct MapperCase {
  NatLab::Mapper mapper;
  const char* protocol;
};

class NatPortMapping : public ::testing::TestWithParam<MapperCase> {};

TEST_P(NatPortMapping, AMappedPortGivesADirectPathThroughASymmetricNat) {
  NEEDS_LAB();
  if (std::system("command -v miniupnpd >/dev/null 2>&1 && command -v conntrack >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs miniupnpd (miniupnpd-nftables) and conntrack: scripts/install-deps.sh";
  }
  TwoDaemons t(NatLab::Options{.symmetric_a = true, .mapper_a = GetParam().mapper});
  auto line = port_mapping_line(t, 30s);
  EXPECT_THAT(line.detail, ::testing::MatchesRegex(fmt::format("{} maps 25\\.0\\.113\\.11:[0-9]+ to this machine "
                                                               "\\(gateway 198\\.18\\.1\\.1\\)",
                                                               GetParam().protocol)))
      << t.lab.mapper_log();
  ASSERT_EQ(t.lab.router_mappings().size(), 1u) << t.lab.mapper_log();
  // The lab completes the router's mapping a moment after miniupnpd made it;
  // flows the studio started meanwhile took other ports, so the studio is
  // told to look again (it keeps its mapping and probes anew).
  for (int i = 0; i < 100 && t.lab.completed_mappings() == 0; ++i) std::this_thread::sleep_for(20ms);
  studio_network_changed(t);
  EXPECT_TRUE(mapped_address_reaches_laptop(t, 30s))
      << status_json(t.lab, t.studio) << e2e::slurp(t.laptop.home.data() / "peers.json");
  std::string laptop = wait_for_connection(t.lab, t.laptop, "direct", 60s);
  EXPECT_NE(laptop.find("\"connection\": \"direct\""), std::string::npos) << laptop << t.laptop.daemon->err();
  std::string studio = wait_for_connection(t.lab, t.studio, "direct", 30s);
  EXPECT_NE(studio.find("\"connection\": \"direct\""), std::string::npos) << studio << t.studio.daemon->err();
  if (GetParam().mapper == NatLab::Mapper::natpmp_pcp) {
    // A remote terminal and a forward, all over the direct path.
    ASSERT_NO_FATAL_FAILURE(attach_and_forward(t));
    studio = status_json(t.lab, t.studio);
    EXPECT_NE(studio.find("\"connection\": \"direct\""), std::string::npos) << studio;
  }
  // A stopping daemon gives its mapping back.
  std::string log;
  EXPECT_TRUE(stop_studio_and_check_mappings_gone(t, log))
      << log << e2e::slurp(t.studio.home.data() / "daemon.log") << t.lab.mapper_log();
}

INSTANTIATE_TEST_SUITE_P(Protocols, NatPortMapping,
                         ::testing::Values(MapperCase{NatLab::Mapper::natpmp_pcp, "PCP"},
                                           MapperCase{NatLab::Mapper::upnp, "UPnP IGD"}),
                         [](const auto& info) {
                           return std::string(info.param.mapper == NatLab::Mapper::upnp ? "UpnpOnly" : "NatPmpAndPcp");
                         });

// Seconds from starting a daemon on a's host until its control.json exists.
double start_seconds(NatLab& lab, e2e::Home& home) {
  fs::remove(home.data() / "control.json");
  auto started = std::chrono::steady_clock::now();
  auto daemon = lab.spawn(NatLab::Host::a, {TERVIK_BINARY, "daemon"}, home.env);
  while (!fs::exists(home.data() / "control.json")) {
    if (std::chrono::steady_clock::now() - started > 30s) throw std::runtime_error("daemon did not start");
    std::this_thread::sleep_for(5ms);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  daemon.kill(SIGINT);
  return s;
}

TEST(NatDaemons, ARouterThatAnswersNoMappingRequestCostsTheStartNothing) {
  NEEDS_LAB();
  NatLab lab(NatLab::Options{.symmetric_a = true, .mapper_a = NatLab::Mapper::silent});
  e2e::Home home;
  home.env["TERVIK_PEER_BIND"] = "0.0.0.0";
  home.env["TERVIK_RENDEZVOUS"] = "http://127.0.0.1:9/";
  fs::create_directories(home.data());
  auto config = [&](bool off) {
    std::ofstream(home.data() / "config.json") << fmt::format(R"({{"disable_port_mapping":{}}})", off);
  };
  // Interleaved, so that the machine's load weighs on both alike.
  std::vector<double> on, off;
  for (int round = 0; round < 3; ++round) {
    config(true);
    off.push_back(start_seconds(lab, home));
    config(false);
    on.push_back(start_seconds(lab, home));
  }
  std::sort(on.begin(), on.end());
  std::sort(off.begin(), off.end());
  EXPECT_LT(on[1], off[1] + 0.5) << "with port mapping " << on[1] << " s, without " << off[1] << " s";

  // The daemon keeps running, says in the doctor that nobody answered, and
  // logs nothing about it above debug level.
  auto daemon = lab.spawn(NatLab::Host::a, {TERVIK_BINARY, "daemon"}, home.env);
  tervik::daemon::DoctorCheck line;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    auto doctor = lab.inside(NatLab::Host::a, [&] { return home.run({"--json", "doctor"}, 60s); });
    for (const auto& c : tervik::json::from_json<tervik::daemon::DoctorReport>(doctor.out).checks) {
      if (c.name == "Port mapping") line = c;
    }
    if (line.detail.rfind("none", 0) == 0) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(line.detail, "none: the gateway 198.18.1.1 answered neither PCP, NAT-PMP nor UPnP IGD");
  auto stopping = std::chrono::steady_clock::now();
  daemon.kill(SIGINT);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  std::istringstream log(daemon.out() + daemon.err());
  for (std::string l; std::getline(log, l);) {
    bool about_mapping = l.find("port_mapping") != std::string::npos || l.find("mapping") != std::string::npos;
    EXPECT_FALSE(about_mapping && (l.find("WARN") != std::string::npos || l.find("ERROR") != std::string::npos)) << l;
  }
}

TEST(NatDaemons, ARequestMadeAsTheDirectPathDiesGetsThroughOverTheRelay) {
  NEEDS_LAB();
  TwoDaemons t(false);
  std::string studio = wait_for_connection(t.lab, t.studio, "direct", 60s);
  ASSERT_NE(studio.find("\"connection\": \"direct\""), std::string::npos) << studio << t.studio.daemon->err();
  // Started again, the studio knows the laptop's direct address from its
  // peers.json: the direct attempt of its dial answers first.
  t.studio.daemon->kill(SIGINT);
  t.studio.daemon.emplace(t.lab.spawn(t.studio.host, {TERVIK_BINARY, "daemon"}, t.studio.home.env));
  studio = wait_for_connection(t.lab, t.studio, "direct", 60s);
  ASSERT_NE(studio.find("\"connection\": \"direct\""), std::string::npos) << studio << t.studio.daemon->err();
  // A session on the laptop, started there, waiting for a line.
  auto started = t.run(t.laptop, {"agent", "start", "claude-code", "--detach", "--cwd", t.laptop.home.root().string()});
  ASSERT_EQ(started.status, 0) << started.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(started.out, m, std::regex("tervik agent attach laptop/([0-9a-f]{8})\n$")))
      << started.out;
  std::string id = m[1];
  // The studio's connection to the laptop carries requests directly.
  auto peek = t.run(t.studio, {"agent", "peek", "laptop/" + id});
  ASSERT_EQ(peek.status, 0) << peek.err;

  // Direct UDP between the two NATs stops; a request right then reaches the
  // laptop over the relay, on the same connection.
  t.lab.block_direct_now();
  auto before = std::chrono::steady_clock::now();
  auto sent = t.run(t.studio, {"agent", "send", "laptop/" + id, "over the relay"});
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  bool got = false;
  for (auto until = std::chrono::steady_clock::now() + 20s; !got && std::chrono::steady_clock::now() < until;) {
    got = t.run(t.laptop, {"agent", "peek", id}).out.find("got=over the relay") != std::string::npos;
    if (!got) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(got);
  studio = wait_for_connection(t.lab, t.studio, "relay", 30s);
  EXPECT_NE(studio.find("\"connection\": \"relay\""), std::string::npos) << studio;
}

}  // namespace
