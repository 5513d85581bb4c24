// MCP tools: what an agent can do through `tervik mcp`.
//
// Nine tools, each carried out through the local daemon's control API (and,
// for the three workshop file tools, the workshop folder the daemon
// reports). A tool gives one text for the agent to read, short headers and
// one line per item, or fails; the server turns a failure into a tool
// result with `isError`.
//
//     json::Value tools = mcp_tool_list();                    // for tools/list
//     std::string text = co_await call_tool(client, "workshop_list", json::Value::Object{});
//
// The formatting of each tool's text is a plain function of the daemon's
// replies (format_*), so that it can be checked without a daemon.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/agents/views.hpp"
#include "core/control/client.hpp"
#include "core/control/status_view.hpp"
#include "core/models/views.hpp"
#include "core/services/views.hpp"
#include "core/util/json_value.hpp"
#include "core/workshop/views.hpp"

namespace tervik::mcp {

// Bytes of recent output that session_peek asks for.
inline constexpr std::size_t PEEK_BYTES = 16384;  // bytes
// How long workshop_run lets a script run.
inline constexpr std::chrono::seconds SCRIPT_TIME_LIMIT{120};
// Bytes of each output stream that workshop_run shows.
inline constexpr std::size_t OUTPUT_CAP = 65536;  // bytes
// What follows a cut output ("…" is U+2026).
inline constexpr std::string_view TRUNCATED_MARKER = "\u2026 [truncated]";

// The nine tool descriptors, in their fixed order.
json::Value mcp_tool_list();

// Carries out tool `name` with `arguments` (an empty object when the caller
// gave none). Fails with "unknown tool {}", "missing argument '{}'", the
// tool's own failures or the control client's.
boost::asio::awaitable<std::string> call_tool(const control::ControlClient& client, std::string name,
                                              json::Value arguments);

// The string member `name` of `arguments`; "missing argument '{}'" when it is
// absent or not a string (or `arguments` is not an object).
std::string required_string_arg(const json::Value& arguments, std::string_view name);

// The local file of a workshop path: `dir` joined with `path` after the
// path rule.
std::string workshop_local_path(std::string_view dir, std::string_view path);

// Text of at most OUTPUT_CAP bytes (cut at a character boundary) followed by
// the marker when cut; invalid UTF-8 becomes U+FFFD.
std::string cap_tool_output(std::string_view bytes);

// The texts of the tools.
std::string format_circle_status(const control::StatusView& status, const agents::AgentsView& agents);
std::string format_workshop_list(const workshop::WorkshopView& view);
std::string format_services(const services::ServicesView& view);
std::string format_sessions(const agents::AgentsView& agents);
std::string format_models(const models::ModelsView& view);

// The outcome of one script run.
struct ScriptRun {
  std::optional<int> exit_code;  // none when a signal ended it
  bool timed_out = false;        // killed at the time limit
  std::string out;               // standard output (its first bytes, enough to cap)
  std::string err;               // standard error (likewise)
};

// Runs `program` with `args` in `cwd`, input from the null device, both
// outputs captured, at most `limit`; the script and the processes it starts
// are killed when the limit passes. Fails with the system error of starting
// it. Blocking.
ScriptRun run_script(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     std::chrono::milliseconds limit);

// The text of a finished run: "exit status: {}\n--- stdout\n{}\n--- stderr\n{}".
std::string format_script_run(const ScriptRun& run);

}  // namespace tervik::mcp
