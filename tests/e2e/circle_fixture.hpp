// Circles for tests, made without pairing: the first machine founds the
// circle and signs a genesis and one add_member entry per other machine with
// its own machine key, and every machine gets the same circle.json. Daemons
// started afterwards are already one circle.
//
//     e2e::Home studio, laptop;
//     studio.env["TERVIK_NAME"] = "studio";
//     laptop.env["TERVIK_NAME"] = "laptop";
//     e2e::TestCircle circle = e2e::make_circle({&studio, &laptop});   // studio controls it
//     auto d1 = studio.spawn({"daemon"});
//     auto d2 = laptop.spawn({"daemon"});
//     circle.ids[1];                    // laptop's machine id
//     circle.append(RemoveMember{circle.ids[1]});   // a later change, signed by the controller
//     circle.write_to(studio.data());   // ... written where it is wanted
//
// `TestDaemon` runs one machine's daemon and calls its control API:
//
//     e2e::TestDaemon studio("studio"), laptop("laptop");
//     auto circle = e2e::make_circle({&studio.home, &laptop.home});
//     studio.start();                                   // waits for control.json
//     auto r = studio.call("PATCH", "/v1/circle/members/laptop", R"({"name":"Air"})");
//     studio.home.run({"status"});                      // the command line against it
//
// Each machine's key is read from its data directory's machine.key, or
// generated and written there (mode 0600) when there is none yet, so it must
// be made before the daemon starts or after it has written its key. Member
// names are each Home's TERVIK_NAME (the name the daemon itself will use);
// `make_circle_in` takes the names and data directories directly.
#pragma once

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/circle/circle_log.hpp"
#include "core/circle/circle_state.hpp"
#include "core/control/control_info.hpp"
#include "core/control/status_view.hpp"
#include "core/util/json.hpp"
#include "core/util/files.hpp"
#include "core/util/signing.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e {

// The machine key of the data directory `data_dir`: read from machine.key,
// or generated and written there when there is none.
inline tervik::SecretKey test_machine_key(const fs::path& data_dir) {
  fs::path path = data_dir / "machine.key";
  if (fs::exists(path)) return tervik::parse_machine_key(slurp(path));
  tervik::SecretKey key = tervik::SecretKey::generate();
  tervik::write_atomic(path, tervik::format_machine_key(key), tervik::SECRET_FILE_MODE);
  return key;
}

// A circle made by a test, with the controller's key to extend it.
struct TestCircle {
  tervik::circle::CircleLog log;
  std::vector<tervik::MachineId> ids;  // in the order the machines were given; ids[0] controls
  std::vector<fs::path> data_dirs;     // where the machines keep their state
  tervik::SecretKey controller_key;

  const tervik::MachineId& controller() const { return ids.front(); }

  // Appends `op` as the controller (throws what append_circle_op throws).
  void append(tervik::circle::Op op) { tervik::circle::append_circle_op(log, controller_key, std::move(op)); }

  // Writes the log as circle.json into `data_dir`.
  void write_to(const fs::path& data_dir) const {
    tervik::circle::write_circle_file(data_dir / tervik::circle::CIRCLE_FILE, log);
  }
  // Writes the log into every machine's data directory.
  void write_all() const {
    for (const auto& dir : data_dirs) write_to(dir);
  }
};

// The circle of the machines `machines` (name, data directory), the first
// one its controller; circle.json is written into every data directory.
inline TestCircle make_circle_in(const std::vector<std::pair<std::string, fs::path>>& machines) {
  using namespace tervik::circle;
  tervik::SecretKey controller = test_machine_key(machines.at(0).second);
  TestCircle c{CircleLog{{make_genesis(controller, machines[0].first, 1'700'000'000)}},
               {tervik::MachineId(controller.public_key())},
               {machines[0].second},
               controller.clone()};
  for (std::size_t i = 1; i < machines.size(); ++i) {
    tervik::MachineId id(test_machine_key(machines[i].second).public_key());
    c.append(AddMember{id, machines[i].first});
    c.ids.push_back(id);
    c.data_dirs.push_back(machines[i].second);
  }
  c.write_all();
  return c;
}

// The same for test homes, each named by its TERVIK_NAME.
inline TestCircle make_circle(const std::vector<Home*>& homes) {
  std::vector<std::pair<std::string, fs::path>> machines;
  for (Home* h : homes) machines.emplace_back(h->env.at("TERVIK_NAME"), h->data());
  return make_circle_in(machines);
}

// One machine: a test home named `name` (its TERVIK_NAME) and, once
// started, its daemon. The daemon is stopped with SIGINT when the object goes.
struct TestDaemon {
  explicit TestDaemon(const std::string& name) {
    home.env["TERVIK_NAME"] = name;
    // A rendezvous that refuses at once, so that nothing waits on the network.
    home.env["TERVIK_RENDEZVOUS"] = "http://127.0.0.1:9/";
  }
  ~TestDaemon() { stop(); }
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  // Starts `tervik daemon` and waits for its control.json; the token is then
  // known. Use inside ASSERT_NO_FATAL_FAILURE.
  void start() {
    fs::remove(home.data() / "control.json");
    daemon.emplace(home.spawn({"daemon"}));
    auto info = home.wait_for_file("control.json", 20s);
    ASSERT_TRUE(info) << daemon->err() << daemon->out();
    token = tervik::json::from_json<tervik::control::ControlInfo>(*info).token;
  }
  // Stops the daemon (SIGINT) and waits for it; its exit status.
  std::optional<int> stop() {
    if (!daemon) return std::nullopt;
    daemon->signal(SIGINT);
    auto status = daemon->wait(20s);
    daemon.reset();
    return status;
  }
  // One control API request with the token.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "") {
    return http(home.control_port, method, target, token, body);
  }
  // Whether this machine's status shows the member called `name` (or with
  // `id`) online.
  bool sees_online(const std::string& name) {
    return sees_member_online([&](const tervik::config::MachineView& m) { return m.name == name; });
  }
  bool sees_online(const tervik::MachineId& id) {
    return sees_member_online([&](const tervik::config::MachineView& m) { return m.id == id; });
  }

  Home home;
  std::optional<Process> daemon;
  std::string token;

 private:
  template <class Is>
  bool sees_member_online(const Is& is) {
    auto r = home.run({"--json", "status"});
    if (r.status != 0) return false;
    auto v = tervik::json::from_json<tervik::control::StatusView>(r.out);
    if (!v.circle) return false;
    for (const auto& m : v.circle->members) {
      if (is(m)) return m.online;
    }
    return false;
  }
};

}  // namespace e2e
