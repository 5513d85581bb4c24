// StatusView: the reply of GET /v1/status.
//
// The status reply shows this daemon's version, this machine (`me`), its
// peer-network address, the circle it belongs to (`CircleView`, with every
// member's `MachineView`), the settings that clients need (rendezvous URL,
// workshop directory, ports, remote agents, relay) and the self-update state.
//
//     auto status = json::from_json<StatusView>(body);
//     if (status.circle) print(status.circle->name, status.circle->members.size());
//
// A reply without `models_port` reads as port 0; in the positional form the
// last three fields take their defaults when the array ends before them, so
// arrays of 8 to 11 elements read. `circle` has no default: a daemon without
// a circle gives it as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/machine_view.hpp"
#include "core/updates/views.hpp"
#include "core/util/endpoint_addr.hpp"
#include "core/util/json_record.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::control {

// The circle as the status reply shows it.
struct CircleView {
  std::string id;
  std::string name;
  MachineId controller;
  bool is_controller = false;  // this machine is the controller
  std::vector<config::MachineView> members;

  friend bool operator==(const CircleView&, const CircleView&) = default;
};
BOOST_DESCRIBE_STRUCT(CircleView, (), (id, name, controller, is_controller, members))

// The reply of GET /v1/status.
struct StatusView {
  std::string version;     // this daemon's program version
  config::MachineView me;  // this machine
  EndpointAddr addr;       // its peer-network address
  std::optional<CircleView> circle;
  std::string rendezvous_url;
  std::string workshop_dir;
  std::uint16_t proxy_port = 0;
  bool allow_remote_agents = false;
  std::optional<std::string> relay_url;
  std::uint16_t models_port = 0;  // 0: the models gateway is off
  std::optional<updates::UpdateView> update;

  friend bool operator==(const StatusView&, const StatusView&) = default;
};
BOOST_DESCRIBE_STRUCT(StatusView, (),
                      (version, me, addr, circle, rendezvous_url, workshop_dir, proxy_port, allow_remote_agents,
                       relay_url, models_port, update))
TERVIK_JSON_DEFAULTS(StatusView, relay_url, models_port, update)

}  // namespace tervik::control
