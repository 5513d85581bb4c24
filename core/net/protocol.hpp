// Peer protocol records: what one daemon answers another.
//
// Every exchange between daemons is one request frame and one `Response`
// frame. A response is an internally tagged enum ("kind"); a payload record
// such as `PeerStatus` stands in the same object as the tag, after it:
//
//     {"kind":"ok"}
//     {"kind":"error","message":"no service 'web' available to you"}
//     {"kind":"status","name":"Studio","version":"0.3.3","platform":"macos",...}
//
//     Response r = json::from_json<Response>(body);
//     if (auto* s = std::get_if<PeerStatus>(&r)) use(s->version);
//
// `PeerStatus` is a machine's description of itself (13 keys, none optional);
// the last three take their defaults when a reader does not find them. The
// adapter, session and approval lists are carried as generic JSON values
// here; the agents and workshop code read their own records from them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/services/records.hpp"
#include "core/util/endpoint_addr.hpp"
#include "core/util/json.hpp"
#include "core/util/json_value.hpp"

namespace tervik {

// The device kind that every status reply of this system carries.
inline constexpr const char* DEVICE_KIND_DESKTOP = "desktop";

// A machine's status as its daemon reports it to another member.
struct PeerStatus {
  std::string name;      // display name of the answering machine
  std::string version;   // its program version
  std::string platform;  // operating-system family ("macos")
  EndpointAddr addr;     // its current peer-network address
  // Entries in its circle log and the hash of the last one; 0 and "" without a circle.
  std::pair<std::uint64_t, std::string> circle_head{0, ""};
  std::vector<ServiceInfo> services;  // services the asking machine may use
  std::vector<json::Value> adapters;  // agent programs the machine knows
  std::vector<json::Value> sessions;  // its agent sessions
  bool accepts_remote_agents = false;  // it runs sessions started by other machines
  std::string workshop_digest;         // digest of its workshop manifest
  std::vector<json::Value> pending_approvals;  // workshop changes waiting for approval
  bool accepts_approvals_from_you = false;     // it accepts approvals from the asker
  std::string device_kind = DEVICE_KIND_DESKTOP;

  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(PeerStatus, (),
                      (name, version, platform, addr, circle_head, services, adapters, sessions,
                       accepts_remote_agents, workshop_digest, pending_approvals,
                       accepts_approvals_from_you, device_kind))
TERVIK_JSON_DEFAULTS(PeerStatus, pending_approvals, accepts_approvals_from_you, device_kind)

// Reply variant without data: the request was carried out.
struct ResponseOk {
  friend bool operator==(const ResponseOk&, const ResponseOk&) = default;
};
BOOST_DESCRIBE_STRUCT(ResponseOk, (), ())

// Reply variant carrying a refusal or failure as text.
struct ResponseError {
  std::string message;
  friend bool operator==(const ResponseError&, const ResponseError&) = default;
};
BOOST_DESCRIBE_STRUCT(ResponseError, (), (message))

// One peer reply, tagged "kind": "ok", "error" or "status".
using Response = std::variant<ResponseOk, ResponseError, PeerStatus>;
TERVIK_JSON_ENUM(Response, kind, Ok, Error, Status())

}  // namespace tervik
