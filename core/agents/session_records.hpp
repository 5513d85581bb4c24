// Session records: agent sessions and agent programs as they leave the
// session manager.
//
// These plain structs are what the control API, the peer protocol and the
// MCP server show of sessions and adapters. Each is described with
// Boost.Describe (fields in declaration order, which is also the order of
// their JSON keys), so the JSON layer serialises them without code here.
// `SessionStatus` is a variant whose alternatives carry their tag text in
// `tag`; its JSON form is internally tagged under the key "state".
//
//     SessionInfo info = manager->start_session(request, my_id);
//     if (std::holds_alternative<SessionExited>(info.status)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe/class.hpp>

#include "core/util/json_record.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::agents {

// The tag key of `SessionStatus` in its JSON form.
inline constexpr std::string_view SESSION_STATUS_TAG_KEY = "state";

// The agent's process has not ended.
struct SessionRunning {
  static constexpr std::string_view tag = "running";
  friend bool operator==(const SessionRunning&, const SessionRunning&) = default;
};
BOOST_DESCRIBE_STRUCT(SessionRunning, (), ())

// The process ended; `code` is empty when its exit status carried none.
struct SessionExited {
  static constexpr std::string_view tag = "exited";
  std::optional<std::int32_t> code;
  friend bool operator==(const SessionExited&, const SessionExited&) = default;
};
BOOST_DESCRIBE_STRUCT(SessionExited, (), (code))

// Running or exited, in that variant order.
using SessionStatus = std::variant<SessionRunning, SessionExited>;
TERVIK_JSON_ENUM(SessionStatus, state, Running, Exited)

// One answer the agent offers.
struct Choice {
  std::string key;     // the text to type to choose it (may be empty)
  std::string label;   // the text shown for it
  bool enter = false;  // whether Enter is pressed after the key
  friend bool operator==(const Choice&, const Choice&) = default;
};
BOOST_DESCRIBE_STRUCT(Choice, (), (key, label, enter))

// The question the agent waits on, with its choices (possibly none).
struct Attention {
  std::string prompt;
  std::vector<Choice> choices;
  friend bool operator==(const Attention&, const Attention&) = default;
};
BOOST_DESCRIBE_STRUCT(Attention, (), (prompt, choices))

// One session as the system shows it.
struct SessionInfo {
  std::string id;                // 8 lowercase hex digits
  std::string adapter;           // adapter id, e.g. "claude-code"
  std::string adapter_name;      // e.g. "Claude Code"
  std::string runtime;           // "native" or "container"
  std::string cwd;               // working directory as display text
  std::string title;             // "{adapter name} · {last component or ~}"
  std::uint64_t started_at = 0;  // Unix seconds
  MachineId started_by;          // the machine that asked for it (JSON: 64 lowercase hex)
  SessionStatus status;
  json::Usize viewers = 0;
  std::optional<Attention> attention;
  std::optional<std::uint64_t> last_output_at;  // Unix seconds
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(SessionInfo, (),
                      (id, adapter, adapter_name, runtime, cwd, title, started_at, started_by, status, viewers,
                       attention, last_output_at))
TERVIK_JSON_DEFAULTS(SessionInfo, attention, last_output_at)

// One adapter on one machine.
struct AdapterInfo {
  std::string id;
  std::string name;
  std::string program;                // after the machine's overrides
  std::optional<std::string> path;    // where it was found
  bool installed = false;             // exactly when `path` is set
  std::vector<std::string> runtimes;  // "native" before "container"
  friend bool operator==(const AdapterInfo&, const AdapterInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(AdapterInfo, (), (id, name, program, path, installed, runtimes))

// What starts a session.
struct StartAgent {
  std::string adapter;                 // adapter id, matched exactly
  std::optional<std::string> runtime;  // absent: "native"
  std::optional<std::string> cwd;      // absent or empty: the home; "~" expanded
  std::vector<std::string> args;       // extra arguments, in order
  std::optional<std::string> prompt;   // initial prompt, the last argument when not blank
  std::uint16_t cols = 120;            // terminal columns
  std::uint16_t rows = 36;             // terminal rows
  friend bool operator==(const StartAgent&, const StartAgent&) = default;
};
BOOST_DESCRIBE_STRUCT(StartAgent, (), (adapter, runtime, cwd, args, prompt, cols, rows))
// Only the adapter is required on reading; the size defaults to 120 by 36.
TERVIK_JSON_DEFAULTS(StartAgent, runtime, cwd, args, prompt, cols, rows)

// What a peek at a session saw.
struct SessionPeek {
  std::string text;     // recent output, decoded and cleaned
  bool exited = false;  // the exit was seen during the peek
  std::optional<std::int32_t> exit_code;
  friend bool operator==(const SessionPeek&, const SessionPeek&) = default;
};
BOOST_DESCRIBE_STRUCT(SessionPeek, (), (text, exited, exit_code))

}  // namespace tervik::agents
