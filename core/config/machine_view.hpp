// MachineView: one machine as the control API shows it.
//
// Every reply that names a machine carries this record: the status reply's
// `me` and circle members, agent listings, forwards, remote services,
// approvals and opened screens. The daemon fills it from its settings, the
// circle log and the peer table; the command line reads it back with the
// generic JSON reader. Its twelve keys are written in declaration order, an
// absent optional value as null.
//
//     MachineView v = json::from_json<MachineView>(body);   // object or 12-element array
//     json::to_json_compact(v);   // {"id":"3b6a..","name":"Studio","slug":"studio",...}
//
// In the positional form `latency_ms` alone has a default (absent when the
// array ends before it); `last_error` follows it without one, so every array
// shorter than twelve elements fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/util/json_record.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::config {

struct MachineView {
  MachineId id;                             // the machine
  std::string name;                         // display name
  std::string slug;                         // slug of `name`
  bool is_self = false;                     // the machine is this one
  bool is_controller = false;               // the machine controls the current circle
  bool online = false;                      // reachable as far as this daemon knows
  std::optional<std::uint64_t> last_seen;   // Unix seconds of the last contact
  std::optional<std::string> platform;      // operating system word ("macos")
  std::optional<std::string> version;       // program version of the machine
  std::optional<std::string> connection;    // "direct", "relay" or "mixed"
  std::optional<std::uint64_t> latency_ms;  // duration of the last status exchange
  std::optional<std::string> last_error;    // why the last status exchange failed

  friend bool operator==(const MachineView&, const MachineView&) = default;
};
BOOST_DESCRIBE_STRUCT(MachineView, (),
                      (id, name, slug, is_self, is_controller, online, last_seen, platform, version, connection,
                       latency_ms, last_error))
TERVIK_JSON_DEFAULTS(MachineView, latency_ms)

}  // namespace tervik::config
