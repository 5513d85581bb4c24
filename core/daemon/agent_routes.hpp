// Agent routes: the control API's view of agent sessions.
//
// Six routes start, list, drive and watch the sessions of the circle:
//
//     POST /v1/agents                          StartAgentRequest -> StartedAgent
//     GET  /v1/agents                          -> AgentsView
//     POST /v1/agents/{machine}/{id}/input     InputRequest -> {"ok":true}
//     POST /v1/agents/{machine}/{id}/stop      -> {"ok":true}
//     GET  /v1/agents/{machine}/{id}/peek      ?bytes=N -> SessionPeek
//     GET  /v1/agents/{machine}/{id}/attach    ?cols=&rows= WebSocket of attach messages
//
// Each route resolves {machine} with `resolve_machine` and hands the
// operation to session_ops.hpp, which serves this machine's sessions from
// the daemon's SessionManager and another member's over the peer network
// (the member's refusal text comes back unchanged; attaching to a session
// of another member keeps one peer stream open for the attachment). The
// agents list shows this machine live and every other member from the last
// status gossip stored.
//
//     Router router;
//     add_agent_routes(router, daemon);
//
// Handlers keep no state; blocking session work (starting a program, the
// adapter probe, a peek) runs on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include "core/agents/attach_async.hpp"
#include "core/agents/session_records.hpp"
#include "core/agents/views.hpp"
#include "core/control/server.hpp"
#include "core/daemon/daemon.hpp"
#include "core/util/json_record.hpp"

namespace tervik::daemon {

// Terminal size of a start that gives none.
constexpr std::uint16_t DEFAULT_START_COLS = 120;  // columns
constexpr std::uint16_t DEFAULT_START_ROWS = 36;   // rows

// The body of POST /v1/agents. Only `adapter` is required.
struct StartAgentRequest {
  std::optional<std::string> machine;  // absent: this machine
  std::string adapter;
  std::optional<std::string> runtime;  // absent: the running machine's default
  std::optional<std::string> cwd;
  std::vector<std::string> args;  // absent: none; null is refused
  std::optional<std::string> prompt;
  std::optional<std::uint16_t> cols;  // absent or null: 120
  std::optional<std::uint16_t> rows;  // absent or null: 36
  friend bool operator==(const StartAgentRequest&, const StartAgentRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(StartAgentRequest, (), (machine, adapter, runtime, cwd, args, prompt, cols, rows))
TERVIK_JSON_DEFAULTS(StartAgentRequest, args)

// The body of the input route.
struct InputRequest {
  std::string text;    // typed as its UTF-8 bytes, unchanged
  bool enter = false;  // append one carriage return
  friend bool operator==(const InputRequest&, const InputRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(InputRequest, (), (text, enter))
TERVIK_JSON_DEFAULTS(InputRequest, enter)

// The StartAgent record of a request: its fields as given, the size after
// the defaults.
agents::StartAgent start_agent_record(const StartAgentRequest& request);

// The bytes the input route types: the text, then byte 13 with `enter`.
std::string input_bytes(const InputRequest& request);

// The peek tail of a `bytes` query value: absent gives 8192; a value is
// raised to at least 256 and lowered to at most 524288. A value that is not
// unsigned decimal digits (one leading "+" allowed) throws the query
// refusal (400).
std::size_t peek_tail_from_query(const std::optional<std::string>& bytes);

// This machine's adapters from the blocking probe; empty when the probe
// delivers nothing.
boost::asio::awaitable<std::vector<agents::AdapterInfo>> probe_local_adapters(std::shared_ptr<Daemon> daemon);

// The reply of GET /v1/agents.
boost::asio::awaitable<agents::AgentsView> list_agents(std::shared_ptr<Daemon> daemon);

// Registers the six routes.
void add_agent_routes(control::Router& router, std::shared_ptr<Daemon> daemon);

}  // namespace tervik::daemon
