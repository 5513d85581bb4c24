// Circles of daemons that reach each other over the peer network on
// loopback: every machine binds its peer endpoint to 127.0.0.1 on a UDP port
// of its own (kept across restarts) and knows the others' addresses from
// its peers.json, as pairing would have left them.
//
//     e2e::TestNetwork net({"studio", "laptop"}, R"("gossip_interval_secs":1)");
//     net.start_all();                       // each daemon waits for its control.json
//     net[1].home.run({"status"});           // laptop's command line
//     net.circle.ids[0];                     // studio's id (the controller)
//
// `config` holds extra members of every machine's config.json (without the
// braces); each machine's config.json is written before its first start.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/util/endpoint_addr.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/circle_fixture.hpp"

namespace e2e {

class TestNetwork {
 public:
  explicit TestNetwork(const std::vector<std::string>& names, const std::string& config = "")
      : machines_(make_machines(names, config, ports)), circle(make_circle(homes())) {
    std::map<tervik::MachineId, tervik::EndpointAddr> book;
    for (std::size_t i = 0; i < machines_.size(); ++i) book[circle.ids[i]] = address_of(i);
    for (std::size_t i = 0; i < machines_.size(); ++i) {
      auto others = book;
      others.erase(circle.ids[i]);
      std::ofstream(machines_[i]->home.data() / "peers.json") << tervik::json::to_json_indented(others);
    }
  }

  // The address machine `i` is reached at.
  tervik::EndpointAddr address_of(std::size_t i) const {
    return tervik::EndpointAddr{circle.ids[i], {tervik::SocketAddr::parse("127.0.0.1:" + std::to_string(ports[i]))}};
  }

  // Starts every daemon; use inside ASSERT_NO_FATAL_FAILURE.
  void start_all() {
    for (auto& m : machines_) {
      m->start();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  TestDaemon& operator[](std::size_t i) { return *machines_.at(i); }
  std::size_t size() const { return machines_.size(); }

  std::vector<std::uint16_t> ports;  // each machine's peer port

 private:
  static std::vector<std::unique_ptr<TestDaemon>> make_machines(const std::vector<std::string>& names,
                                                                const std::string& config,
                                                                std::vector<std::uint16_t>& ports) {
    std::vector<std::unique_ptr<TestDaemon>> machines;
    for (const auto& name : names) {
      machines.push_back(std::make_unique<TestDaemon>(name));
      auto& home = machines.back()->home;
      std::uint16_t port = free_port(SOCK_DGRAM);
      ports.push_back(port);
      home.env["TERVIK_PEER_BIND"] = "127.0.0.1:" + std::to_string(port);
      fs::create_directories(home.data());
      std::ofstream(home.data() / "config.json") << "{" << config << "}";
    }
    return machines;
  }
  std::vector<Home*> homes() {
    std::vector<Home*> h;
    for (auto& m : machines_) h.push_back(&m->home);
    return h;
  }

  std::vector<std::unique_ptr<TestDaemon>> machines_;

 public:
  TestCircle circle;  // made before any daemon starts; ids[0] controls it
};

}  // namespace e2e
