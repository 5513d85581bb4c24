// Two full daemons of one circle behind two NATs (the transport's namespace
// lab), reaching each other through a relay that only their settings name:
// they find each other, gossip, and `tervik status` on each shows the other
// online, over a direct path where the NATs allow one and over the relay
// where direct UDP is blocked.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/circle_fixture.hpp"
#include "e2e/harness.hpp"
#include "net/nat_lab.hpp"

namespace {

using tervik::transport::testing::LabProcess;
using tervik::transport::testing::NatLab;
using namespace std::chrono_literals;

constexpr const char* LAB_RELAY_URL = "http://203.0.113.1:8080";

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
std::string wait_for_connection(NatLab& lab, LabMachine& m, const std::string& want,
                                std::chrono::seconds limit) {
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

  explicit TwoDaemons(bool block_direct) : lab({.block_direct = block_direct}) {
    relay.emplace(lab.spawn(NatLab::Host::relay, {TERVIK_RELAY_BINARY, "--key", (lab.dir() / "relay.key").string(),
                                                  "--listen", NatLab::RELAY_IP, "--port", "7842", "--http-port",
                                                  "8080"}));
    if (!relay->wait_line("tervik-relay ", 20s)) throw std::runtime_error("relay did not start: " + relay->err());
    for (auto* m : {&studio, &laptop}) {
      m->home.env["TERVIK_NAME"] = m == &studio ? "studio" : "laptop";
      m->home.env["TERVIK_RENDEZVOUS"] = "http://127.0.0.1:9/";
      m->home.env["TERVIK_PEER_BIND"] = "0.0.0.0";
      m->home.env["TERVIK_RELAY_URL"] = LAB_RELAY_URL;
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
  }
  ~TwoDaemons() {
    for (auto* m : {&studio, &laptop}) {
      if (m->daemon) m->daemon->kill(SIGINT);
    }
  }
};

#define NEEDS_LAB()                                             \
  do {                                                          \
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why; \
  } while (0)

TEST(NatDaemons, CircleMembersGoDirectBehindTwoNats) {
  NEEDS_LAB();
  TwoDaemons t(false);
  std::string studio = wait_for_connection(t.lab, t.studio, "direct", 60s);
  EXPECT_NE(studio.find("\"connection\": \"direct\""), std::string::npos)
      << studio << t.studio.daemon->err();
  std::string laptop = wait_for_connection(t.lab, t.laptop, "direct", 30s);
  EXPECT_NE(laptop.find("\"connection\": \"direct\""), std::string::npos) << laptop << t.laptop.daemon->err();
}

TEST(NatDaemons, CircleMembersStayOnTheRelayWhenDirectUdpIsBlocked) {
  NEEDS_LAB();
  TwoDaemons t(true);
  std::string studio = wait_for_connection(t.lab, t.studio, "relay", 60s);
  EXPECT_NE(studio.find("\"connection\": \"relay\""), std::string::npos) << studio << t.studio.daemon->err();
  std::string laptop = wait_for_connection(t.lab, t.laptop, "relay", 30s);
  EXPECT_NE(laptop.find("\"connection\": \"relay\""), std::string::npos) << laptop << t.laptop.daemon->err();
  // A few rounds later still on the relay, and still online.
  std::this_thread::sleep_for(5s);
  studio = status_json(t.lab, t.studio);
  EXPECT_NE(studio.find("\"connection\": \"relay\""), std::string::npos) << studio;
}

}  // namespace
