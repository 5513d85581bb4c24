// Records shared by the JSON tests, shaped like the system's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/util/json.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::testrec {

struct Pair {
  std::string a;
  std::uint64_t b = 0;
};
BOOST_DESCRIBE_STRUCT(Pair, (), (a, b))

struct Three {
  std::string x;
  std::string y;
  std::string z;
};
BOOST_DESCRIBE_STRUCT(Three, (), (x, y, z))

struct ErrorLike {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(ErrorLike, (), (error))

struct ServiceInfo {
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> provider;
  std::string protocol = "tcp";
  std::optional<std::string> description;
};
BOOST_DESCRIBE_STRUCT(ServiceInfo, (), (name, host, port, provider, protocol, description))
TERVIK_JSON_DEFAULTS(ServiceInfo, protocol, description)

struct Kinds {
  std::string text;
  std::filesystem::path path;
  bool flag = false;
  std::uint16_t port = 0;
  std::int32_t code = 0;
  std::uint64_t size = 0;
  json::Usize viewers;
  json::u128 mtime = 0;
};
BOOST_DESCRIBE_STRUCT(Kinds, (), (text, path, flag, port, code, size, viewers, mtime))

struct Renamed {
  std::string name;
  std::string default_;
};
BOOST_DESCRIBE_STRUCT(Renamed, (), (name, default_))
TERVIK_JSON_RENAME(Renamed, default_ = "default")

struct Running {};
BOOST_DESCRIBE_STRUCT(Running, (), ())
struct Exited {
  std::optional<std::int32_t> code;
};
BOOST_DESCRIBE_STRUCT(Exited, (), (code))
using SessionStatus = std::variant<Running, Exited>;
TERVIK_JSON_ENUM(SessionStatus, state, Running, Exited)

struct Session {
  std::string id;
  SessionStatus status;
  std::optional<std::uint64_t> last_output_at;
};
BOOST_DESCRIBE_STRUCT(Session, (), (id, status, last_output_at))

// A one-variant enum and a many-variant enum.
struct Only {};
BOOST_DESCRIBE_STRUCT(Only, (), ())
using Single = std::variant<Only>;
TERVIK_JSON_ENUM(Single, type, Only)

struct JoinRequest {
  MachineId id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(JoinRequest, (), (id, name))

struct ShowingCode {
  std::string code;
  std::uint64_t expires_at = 0;
};
BOOST_DESCRIBE_STRUCT(ShowingCode, (), (code, expires_at))
struct Connecting {};
BOOST_DESCRIBE_STRUCT(Connecting, (), ())
struct AwaitingConfirmation {
  JoinRequest request;
};
BOOST_DESCRIBE_STRUCT(AwaitingConfirmation, (), (request))
struct Done {
  std::string circle_name;
  std::string machine_name;
};
BOOST_DESCRIBE_STRUCT(Done, (), (circle_name, machine_name))
struct Failed {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(Failed, (), (error))
struct Cancelled {};
BOOST_DESCRIBE_STRUCT(Cancelled, (), ())
using RequestPairingState = std::variant<ShowingCode, Connecting, AwaitingConfirmation, Done, Failed, Cancelled>;
TERVIK_JSON_ENUM(RequestPairingState, state)

struct PairingView {
  std::string id;
  std::string role;
  RequestPairingState state;
};
BOOST_DESCRIBE_STRUCT(PairingView, (), (id, role, state))
TERVIK_JSON_FLATTEN(PairingView, state)

// Variants holding one record, and variants whose names are not type names.
struct ResponseOk {};
BOOST_DESCRIBE_STRUCT(ResponseOk, (), ())
struct ResponseError {
  std::string message;
};
BOOST_DESCRIBE_STRUCT(ResponseError, (), (message))
struct PeerStatus {
  std::string name;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(PeerStatus, (), (name, version))
using Response = std::variant<ResponseOk, ResponseError, PeerStatus>;
TERVIK_JSON_ENUM(Response, kind, Ok, Error, Status())

// A variant whose field is itself an enum.
struct Watch {
  SessionStatus status;
};
BOOST_DESCRIBE_STRUCT(Watch, (), (status))
struct Stop {};
BOOST_DESCRIBE_STRUCT(Stop, (), ())
using Command = std::variant<Watch, Stop>;
TERVIK_JSON_ENUM(Command, op)

struct Counter {
  std::uint64_t a = 0;
};
BOOST_DESCRIBE_STRUCT(Counter, (), (a))

struct Manifest {
  std::map<std::string, Pair> entries;
};
BOOST_DESCRIBE_STRUCT(Manifest, (), (entries))

struct Nested {
  std::vector<Pair> items;
  std::optional<Pair> extra;
};
BOOST_DESCRIBE_STRUCT(Nested, (), (items, extra))

}  // namespace tervik::testrec
