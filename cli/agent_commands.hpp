// The agent commands of the command line: `tervik agents` and `tervik agent
// start|attach|send|stop|peek`.
//
// Every subcommand but `start` works on a session reference, "machine/id",
// or an id prefix that `resolve_session` looks up in the daemon's listing
// of every machine's sessions:
//
//     SessionRef ref = co_await resolve_session(client, "0bad");   // or "studio/0badf00d"
//     co_await run_agent_command(client, command, cli.json);
//
// `start` without --detach and `attach` hand the terminal to the attach
// client (attach.hpp), which ends the process itself.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "core/agents/views.hpp"
#include "core/control/client.hpp"

namespace tervik::cli {

// A session as the routes name it: the machine text and the session id.
struct SessionRef {
  std::string machine;
  std::string id;
  friend bool operator==(const SessionRef&, const SessionRef&) = default;
};

// "machine/id" split at the first "/" (either part may be empty); nothing
// when `text` holds no "/".
std::optional<SessionRef> split_session_ref(std::string_view text);

// The one session of `view` whose id starts with `prefix`, as (machine id in
// hex, full id). Throws "no session '{}' (see `tervik agents`)" or "'{}'
// matches several sessions; use machine/id".
SessionRef find_session_by_prefix(const agents::AgentsView& view, std::string_view prefix);

// `split_session_ref`, else GET /v1/agents and `find_session_by_prefix`.
// A "machine/id" with an empty part fails with "'{}' has an empty machine
// part; ..." (or "session id part").
boost::asio::awaitable<SessionRef> resolve_session(const control::ControlClient& client, std::string_view text);

// "/v1/agents/{machine}/{id}/{action}" with both parts form-encoded.
std::string session_route(const SessionRef& ref, std::string_view action);

// The JSON body of `agent start` with the terminal size.
std::string start_request_body(const AgentCommand::Start& start, std::uint16_t cols, std::uint16_t rows);

// The JSON body of `agent send`: the texts joined by spaces, enter unless
// --no-enter.
std::string input_request_body(const AgentCommand::Send& send);

// `tervik agents`: every machine's agent programs and sessions.
boost::asio::awaitable<void> run_agents(const control::ControlClient& client, bool json);

// `tervik agent ...`.
boost::asio::awaitable<void> run_agent_command(const control::ControlClient& client, const AgentCommand& command,
                                               bool json);

}  // namespace tervik::cli
