// Peer protocol records: what one daemon asks another and what it answers.
//
// Every exchange between daemons is one `Request` frame and one `Response`
// frame on a stream of its own (frame.hpp carries them). Both are internally
// tagged enums ("kind"); a variant's fields, or the record a variant holds,
// stand in the same object as the tag, after it:
//
//     {"kind":"status"}
//     {"kind":"agent_input","id":"1a2b3c4d","data":"y\r"}
//     {"kind":"agent_start","adapter":"codex","runtime":null,"cwd":null,"args":[],
//      "prompt":null,"cols":120,"rows":36}
//     {"kind":"ok"}
//     {"kind":"error","message":"no service 'web' available to you"}
//     {"kind":"status","name":"Studio","version":"0.3.3","platform":"macos",...}
//
//     Request q = json::from_json<Request>(body);      // throws json::JsonError
//     Response r = json::from_json<Response>(body);
//     if (auto* s = std::get_if<PeerStatus>(&r)) use(s->version);
//     expect_ok(peer_reply_result(r));                  // an error reply throws its message
//
// `PeerStatus` is a machine's description of itself (13 keys, none
// optional); the last three take their defaults when a reader does not find
// them. The workshop's pending approvals are carried as generic JSON values
// here; the workshop code reads its own records from them.
//
// Three request kinds keep their stream after the reply: tcp (a byte
// tunnel), workshop_file (the file's bytes follow the reply) and
// agent_attach (attach frames both ways).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/agents/session_records.hpp"
#include "core/circle/circle_log.hpp"
#include "core/services/records.hpp"
#include "core/util/endpoint_addr.hpp"
#include "core/util/json_record.hpp"
#include "core/util/json_value.hpp"
#include "core/workshop/records.hpp"

namespace tervik {
class Error;  // core/util/error.hpp
}

namespace tervik::net {

// The device kind that every status reply of this system carries.
inline constexpr const char* DEVICE_KIND_DESKTOP = "desktop";
// The device kind of machines that never take part in the workshop sync.
inline constexpr const char* DEVICE_KIND_MOBILE = "mobile";

// --- Requests ---------------------------------------------------------------

// Describe yourself (a `PeerStatus` reply).
struct RequestStatus {
  friend bool operator==(const RequestStatus&, const RequestStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(RequestStatus, (), ())

// Send your circle log.
struct RequestLog {
  friend bool operator==(const RequestLog&, const RequestLog&) = default;
};
BOOST_DESCRIBE_STRUCT(RequestLog, (), ())

// Connect this stream to your service `service` as a byte tunnel.
struct RequestTcp {
  std::string service;
  friend bool operator==(const RequestTcp&, const RequestTcp&) = default;
};
BOOST_DESCRIBE_STRUCT(RequestTcp, (), (service))

// Send your workshop manifest.
struct RequestWorkshopManifest {
  friend bool operator==(const RequestWorkshopManifest&, const RequestWorkshopManifest&) = default;
};
BOOST_DESCRIBE_STRUCT(RequestWorkshopManifest, (), ())

// Send the bytes of one workshop file after the reply.
struct RequestWorkshopFile {
  std::string path;
  std::string hash;  // the content hash the asker expects
  friend bool operator==(const RequestWorkshopFile&, const RequestWorkshopFile&) = default;
};
BOOST_DESCRIBE_STRUCT(RequestWorkshopFile, (), (path, hash))

// Stop your session `id`.
struct RequestAgentStop {
  std::string id;
  friend bool operator==(const RequestAgentStop&, const RequestAgentStop&) = default;
};
BOOST_DESCRIBE_STRUCT(RequestAgentStop, (), (id))

// Type `data` into your session `id`.
struct RequestAgentInput {
  std::string id;
  std::string data;
  friend bool operator==(const RequestAgentInput&, const RequestAgentInput&) = default;
};
BOOST_DESCRIBE_STRUCT(RequestAgentInput, (), (id, data))

// Attach this stream to your session `id`: after the ok reply the stream
// carries attach frames both ways. With a `tail` the viewer is not counted
// and only that many bytes are replayed (a peek).
struct RequestAgentAttach {
  std::string id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::uint32_t> tail;
  friend bool operator==(const RequestAgentAttach&, const RequestAgentAttach&) = default;
};
BOOST_DESCRIBE_STRUCT(RequestAgentAttach, (), (id, cols, rows, tail))
TERVIK_JSON_DEFAULTS(RequestAgentAttach, tail)

// As the circle's controller, rename the asking machine to `name`.
struct RequestRenameSelf {
  std::string name;
  friend bool operator==(const RequestRenameSelf&, const RequestRenameSelf&) = default;
};
BOOST_DESCRIBE_STRUCT(RequestRenameSelf, (), (name))

// Approve your workshop file `path`; `hash`, when given, is the content the
// user reviewed (a file that has changed since is refused). A reader that
// finds no hash reads none.
struct RequestWorkshopApprove {
  std::string path;
  std::optional<std::string> hash;
  friend bool operator==(const RequestWorkshopApprove&, const RequestWorkshopApprove&) = default;
};
BOOST_DESCRIBE_STRUCT(RequestWorkshopApprove, (), (path, hash))
TERVIK_JSON_DEFAULTS(RequestWorkshopApprove, hash)

// One peer request, tagged "kind". agent_start holds a `StartAgent`, whose
// seven keys follow the tag.
using Request = std::variant<RequestStatus, RequestLog, RequestTcp, RequestWorkshopManifest, RequestWorkshopFile,
                             agents::StartAgent, RequestAgentStop, RequestAgentInput, RequestAgentAttach,
                             RequestRenameSelf, RequestWorkshopApprove>;
TERVIK_JSON_ENUM(Request, kind, Status, Log, Tcp, WorkshopManifest, WorkshopFile, AgentStart(), AgentStop, AgentInput,
                 AgentAttach, RenameSelf, WorkshopApprove)

// The request's "kind" tag ("status", "agent_start", ...).
std::string_view request_kind(const Request& request);

// Send priorities of a request's stream (higher first on one connection).
inline constexpr std::int32_t TCP_STREAM_PRIORITY = -10;
inline constexpr std::int32_t WORKSHOP_FILE_STREAM_PRIORITY = -5;
inline constexpr std::int32_t DEFAULT_STREAM_PRIORITY = 0;

// The send priority of the stream that carries `request`: tcp -10,
// workshop_file -5, every other kind 0.
std::int32_t stream_priority(const Request& request);

// Whether the request only reads the peer's state (status, log,
// workshop_manifest, workshop_file), so that delivering it twice changes
// nothing.
bool request_only_reads(const Request& request);

// --- Responses --------------------------------------------------------------

// A machine's status as its daemon reports it to another member.
struct PeerStatus {
  std::string name;      // display name of the answering machine
  std::string version;   // its program version
  std::string platform;  // operating-system family ("macos")
  EndpointAddr addr;     // its current peer-network address
  // Entries in its circle log and the hash of the last one; 0 and "" without a circle.
  std::pair<std::uint64_t, std::string> circle_head{0, ""};
  std::vector<services::ServiceInfo> services;  // services the asking machine may use
  std::vector<agents::AdapterInfo> adapters;    // agent programs the machine knows
  std::vector<agents::SessionInfo> sessions;    // its agent sessions
  bool accepts_remote_agents = false;           // it runs sessions started by other machines
  std::string workshop_digest;                  // digest of its workshop manifest
  std::vector<json::Value> pending_approvals;   // workshop changes waiting for approval
  bool accepts_approvals_from_you = false;      // it accepts approvals from the asker
  std::string device_kind = DEVICE_KIND_DESKTOP;

  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};
BOOST_DESCRIBE_STRUCT(PeerStatus, (),
                      (name, version, platform, addr, circle_head, services, adapters, sessions, accepts_remote_agents,
                       workshop_digest, pending_approvals, accepts_approvals_from_you, device_kind))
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

// One peer reply, tagged "kind": "ok", "error", "status", "log",
// "manifest" or "agent_started" (the record's keys follow the tag).
using Response =
    std::variant<ResponseOk, ResponseError, PeerStatus, circle::CircleLog, workshop::Manifest, agents::SessionInfo>;
TERVIK_JSON_ENUM(Response, kind, Ok, Error, Status(), Log(), Manifest(), AgentStarted())

// The reply's "kind" tag.
std::string_view response_kind(const Response& response);

// The reply unchanged, or for an error reply a failure whose text is exactly
// the reply's message.
Response peer_reply_result(Response response);

// "unexpected response {}" with the reply's debug rendering.
Error unexpected_response(const Response& response);

}  // namespace tervik::net
