// MCP server: `tervik mcp`, the Model Context Protocol on standard input and
// output.
//
// An agent program starts `tervik mcp` as a child and talks JSON-RPC 2.0 to
// it, one compact JSON message per line. The server answers four methods
// (initialize, ping, tools/list, tools/call), answers anything else with
// -32601 and an unparseable line with -32700, and never answers a
// notification (a message without an "id" member). Every object it writes
// has its keys in ascending byte order; standard output carries nothing but
// these lines. Messages are handled one at a time, in order; a tool call
// (a script may run for up to two minutes) is answered before the next line
// is read.
//
//     auto client = co_await connect_or_start_daemon(home);   // progress on stderr only
//     co_await run_mcp_server(client);                        // until standard input ends
//
// A tool failure is a normal result with "isError": true and the failure's
// text; the loop goes on. The loop ends at the end of input (success), on
// input that is not UTF-8 or cannot be read, and when a reply cannot be
// written (failure).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/control/client.hpp"
#include "core/util/json_value.hpp"

namespace tervik::mcp {

// What initialize reports.
inline constexpr const char* SERVER_NAME = "tervik";
inline constexpr const char* DEFAULT_PROTOCOL_VERSION = "2025-06-18";
inline constexpr const char* INSTRUCTIONS =
    "Tervik links the user's machines into a circle. Use the workshop for reusable scripts and tools shared across "
    "machines; check it before writing a new helper. Never store secrets there.";
// The read buffer of standard input.
inline constexpr std::size_t INPUT_BUFFER_BYTES = 8192;  // bytes

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int METHOD_NOT_FOUND = -32601;

// Carries out one tool: its text, or a failure.
using ToolCaller = std::function<boost::asio::awaitable<std::string>(std::string name, json::Value arguments)>;

// {"id", "jsonrpc": "2.0", "result"} and {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
json::Value jsonrpc_result(json::Value id, json::Value result);
json::Value jsonrpc_error(json::Value id, int code, std::string message);

// `value` with the members of every object, at every depth, in ascending
// byte order of their keys.
json::Value sorted_keys(json::Value value);

// The compact text of `value` with sorted keys, without a line feed.
std::string mcp_message_text(const json::Value& value);

// The reply to one input line, or nothing (blank line, notification). A
// numeric id is echoed as the request wrote it ("1e2", a 30-digit number),
// not as the number read back.
boost::asio::awaitable<std::optional<std::string>> handle_mcp_line(std::string_view line, const ToolCaller& call);

// Lines of a file descriptor: each without its line feed and one carriage
// return before it; the last may end without a line feed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line, or nothing at the end of input. Fails with the read error,
  // or "stream did not contain valid UTF-8". Blocking.
  std::optional<std::string> next_line();

 private:
  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

// Writes `text` and a line feed to `fd`, all of it. Fails with the write
// error. Blocking.
void write_mcp_line(int fd, std::string_view text);

// The loop over `input_fd` and `output_fd` with the tools of `client`.
boost::asio::awaitable<void> run_mcp_server(const control::ControlClient& client, int input_fd = 0, int output_fd = 1);

// The same loop with any tool caller (for tests).
boost::asio::awaitable<void> run_mcp_loop(ToolCaller call, int input_fd, int output_fd);

}  // namespace tervik::mcp
