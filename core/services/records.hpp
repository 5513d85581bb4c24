// Service records: a named service that a machine exposes, and who may use it.
//
// A `ServiceInfo` names a local port (host and port) under a service name;
// its `Visibility` says whether every circle member may use it or only the
// machines listed. Services are stored in services.json, carried in peer
// status replies and shown by the control API.
//
//     {"name":"web","host":"127.0.0.1","port":3000,"visibility":{"type":"circle"},
//      "provider":"manual","protocol":"tcp","description":null}
//
//     auto s = json::from_json<ServiceInfo>(body);   // a missing "protocol" reads as "tcp"
//
// In the positional form the first five fields are required; `protocol` and
// `description` take their defaults when the array ends before them.
//
// Beside it stand the requests that create services and forwards
// (`ExposeRequest`, `ForwardRequest`) and the stored form of one forward in
// forwards.json (`ForwardSpec`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/util/json_record.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::services {

// Every circle member may use the service.
struct VisibilityCircle {
  friend bool operator==(const VisibilityCircle&, const VisibilityCircle&) = default;
};
BOOST_DESCRIBE_STRUCT(VisibilityCircle, (), ())

// Only the machines listed may use the service.
struct VisibilityMachines {
  std::vector<MachineId> ids;
  friend bool operator==(const VisibilityMachines&, const VisibilityMachines&) = default;
};
BOOST_DESCRIBE_STRUCT(VisibilityMachines, (), (ids))

// Who may use a service; tagged "type": "circle" or "machines".
using Visibility = std::variant<VisibilityCircle, VisibilityMachines>;
TERVIK_JSON_ENUM(Visibility, type, Circle, Machines)

// The protocol of a service whose record does not name one.
inline constexpr const char* DEFAULT_SERVICE_PROTOCOL = "tcp";

// A named service on a machine.
struct ServiceInfo {
  std::string name;        // the service name
  std::string host;        // where the service listens
  std::uint16_t port = 0;  // its port
  Visibility visibility;   // who may use it
  std::string provider;    // what registered it
  std::string protocol = DEFAULT_SERVICE_PROTOCOL;
  std::optional<std::string> description;  // free text for the user

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(ServiceInfo, (), (name, host, port, visibility, provider, protocol, description))
TERVIK_JSON_DEFAULTS(ServiceInfo, protocol, description)

// The body of POST /v1/services: a service to register.
struct ExposeRequest {
  std::string name;                        // the service name
  std::uint16_t port = 0;                  // its TCP port
  std::optional<std::string> host;         // absent: "127.0.0.1"
  std::optional<std::string> protocol;     // absent: "tcp"
  std::optional<std::string> description;  // copied unchanged
  // Who may use it: empty, or holding "all" or "circle", means the whole
  // circle; otherwise machine references ("self", a name, slug or id).
  std::vector<std::string> allow;

  friend bool operator==(const ExposeRequest&, const ExposeRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(ExposeRequest, (), (name, port, host, protocol, description, allow))
TERVIK_JSON_DEFAULTS(ExposeRequest, allow)

// One forward as forwards.json stores it and list_forwards gives it.
struct ForwardSpec {
  MachineId machine;             // the machine that offers the service
  std::string service;           // its service name
  std::uint16_t local_port = 0;  // the listener on 127.0.0.1

  friend bool operator==(const ForwardSpec&, const ForwardSpec&) = default;
};
BOOST_DESCRIBE_STRUCT(ForwardSpec, (), (machine, service, local_port))

// The body of POST /v1/forwards.
struct ForwardRequest {
  std::string machine;                      // a machine reference, resolved by the daemon
  std::string service;                      // the service name there
  std::optional<std::uint16_t> local_port;  // absent: any free port

  friend bool operator==(const ForwardRequest&, const ForwardRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(ForwardRequest, (), (machine, service, local_port))

}  // namespace tervik::services
