/*
 * Serves JSON-RPC 2.0 over a pair of file descriptors, one message per line. The loop reads a line
 * on the blocking pool, has it parsed and dispatched, and writes the reply, if there is one,
 * before it reads the next line; replies therefore come in request order and a slow tool call
 * holds up what follows. Replies are written with sorted keys, and the step that restores the
 * request's own spelling of a numeric id depends on that order. Tools are reached through a
 * `ToolCaller`, which the server entry point binds to a control client.
 */
#include "core/mcp/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "build_config.hpp"
#include "core/mcp/tools.hpp"
#include "core/util/error.hpp"
#include "core/util/json.hpp"
#include "core/util/runtime.hpp"
#include "core/util/text.hpp"

namespace tervik::mcp {

namespace asio = boost::asio;
using json::Value;

json::Value jsonrpc_result(Value id, Value result) {
  return Value::Object{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json::Value jsonrpc_error(Value id, int code, std::string message) {
  return Value::Object{{"error", Value::Object{{"code", code}, {"message", std::move(message)}}},
                       {"id", std::move(id)},
                       {"jsonrpc", "2.0"}};
}

// Sorts at every depth: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. Array
// elements keep their order, and only the objects inside them are sorted. The result relies on
// `Value::Object` keeping insertion order.
json::Value sorted_keys(Value value) {
  if (auto* array = value.as_array()) {
    for (auto& v : *array) v = sorted_keys(std::move(v));
    return value;
  }
  if (auto* object = value.as_object()) {
    std::vector<std::pair<std::string, Value>> members;
    for (auto& [k, v] : *object) members.emplace_back(k, sorted_keys(std::move(v)));
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Value::Object out;
    for (auto& [k, v] : members) out.insert_or_assign(std::move(k), std::move(v));
    return out;
  }
  return value;
}

std::string mcp_message_text(const Value& value) { return json::to_json_compact(sorted_keys(value)); }

namespace {

Value initialize_result(const Value& params) {
  Value version = DEFAULT_PROTOCOL_VERSION;
  // Any string the client sends is echoed as the agreed version; the default stands in when the
  // member is absent or not a string.
  if (const Value* v = params.find("protocolVersion"); v && v->is_string()) version = *v;
  return Value::Object{{"protocolVersion", std::move(version)},
                       {"capabilities", Value::Object{{"tools", Value::Object{}}}},
                       {"serverInfo", Value::Object{{"name", SERVER_NAME}, {"version", build::VERSION}}},
                       {"instructions", INSTRUCTIONS}};
}

// A failed tool call is still a JSON-RPC result, marked by `isError`; on success that key is left
// out.
Value tool_result(std::string text, bool is_error) {
  Value::Object r{{"content", Value::Array{Value::Object{{"type", "text"}, {"text", std::move(text)}}}}};
  if (is_error) r.insert_or_assign("isError", true);
  return r;
}

// The end of the JSON value that starts at `i` of `text` (valid JSON).
std::size_t skip_value(std::string_view text, std::size_t i) {
  // Counts open brackets of both kinds together, which is enough because valid JSON pairs them
  // correctly.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
        // At depth 0 the string was the whole value; deeper down it is only a key or an element,
        // and the scan goes on.
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // In {"id":7} the scan starts at index 6 and meets the brace at index 7 with depth 0. It
      // returns 7, leaving the brace out of the value.
      if (depth == 0) return i;  // the end of the object that holds a scalar
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      return i;
    }
  }
  return i;
}

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  return i;
}

// The text of the top-level member `key` of the JSON object `text` (already
// known to be valid JSON), as it was written; the last one when the key is
// given twice, as the reader keeps it.
std::optional<std::string_view> raw_member(std::string_view text, std::string_view key) {
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  ++i;
  while (true) {
    i = skip_space(text, i);
    // Also the way out for an empty object, where a closing brace stands in place of a key.
    if (i >= text.size() || text[i] != '"') return found;
    std::size_t key_end = skip_value(text, i);
    std::string name;
    try {
      name = json::from_json<std::string>(text.substr(i, key_end - i));
    } catch (const Error&) {
      return found;
    }
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return found;
    i = skip_space(text, i + 1);
    std::size_t value_end = skip_value(text, i);
    // A view into `text`, valid only as long as the caller keeps that text. For {"id":1,"id":2}
    // the second pass replaces 1 with 2.
    if (name == key) found = text.substr(i, value_end - i);
    i = skip_space(text, value_end);
    if (i >= text.size() || text[i] != ',') return found;
    ++i;
  }
}

// `reply` with its numeric id written as the request wrote it: a number is
// echoed digit for digit (1e2 stays 1e2, a 30-digit id keeps its digits),
// whatever the reader made of it. The reply's keys are sorted, so the id
// stands right after the opening brace of a result and just before
// "jsonrpc" at the end of an error.
std::string with_raw_id(std::string text, const Value& id, std::string_view raw) {
  // Only numbers can change their spelling between reading and writing, so other ids are left as
  // serialized.
  if (!id.is_number()) return text;
  try {
    // The raw text is spliced into the reply unescaped, so it must itself read as a number;
    // otherwise the reply stays as it is.
    if (!json::from_json<Value>(raw).is_number()) return text;
  } catch (const Error&) {
    return text;
  }
  // Must be the same serialization that produced `text`, or neither pattern below would match.
  std::string written = json::to_json_compact(id);
  std::string head = "{\"id\":" + written + ",";
  std::string tail = ",\"id\":" + written + ",\"jsonrpc\":\"2.0\"}";
  // Only the very start or end of the reply is compared, so an equal-looking id inside a tool's
  // output or an error message is never replaced.
  if (text.starts_with(head)) {
    return "{\"id\":" + std::string(raw) + "," + text.substr(head.size());
  }
  if (text.ends_with(tail)) {
    return text.substr(0, text.size() - tail.size()) + ",\"id\":" + std::string(raw) + ",\"jsonrpc\":\"2.0\"}";
  }
  return text;
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> handle_mcp_line(std::string_view line, const ToolCaller& call) {
  if (trim_whitespace(line).empty()) co_return std::nullopt;
  Value message;
  try {
    message = json::from_json<Value>(line);
  } catch (const Error&) {
    co_return mcp_message_text(jsonrpc_error(nullptr, PARSE_ERROR, "parse error"));
  }
  const Value* id_member = message.find("id");
  // A message without an id is a notification: it gets no reply, and its method is not run either.
  if (!id_member) co_return std::nullopt;
  Value id = *id_member;
  // Each branch below moves `id` into the reply, so a copy is kept for restoring its spelling
  // afterwards.
  const Value echoed_id = id;
  // Points into `line`, which the caller must keep alive until this coroutine ends, across the
  // tool call too.
  std::optional<std::string_view> raw_id = raw_member(line, "id");
  std::string method;
  // A missing or non-string method leaves the name empty and ends in the "method not found" reply.
  if (const Value* m = message.find("method"); m && m->as_string()) method = *m->as_string();
  Value params;
  if (const Value* p = message.find("params")) params = *p;

  Value reply;
  if (method == "ping") {
    reply = jsonrpc_result(std::move(id), Value::Object{});
  } else if (method == "initialize") {
    reply = jsonrpc_result(std::move(id), initialize_result(params));
  } else if (method == "tools/list") {
    reply = jsonrpc_result(std::move(id), Value::Object{{"tools", mcp_tool_list()}});
  } else if (method == "tools/call") {
    std::string name;
    if (const Value* n = params.find("name"); n && n->as_string()) name = *n->as_string();
    // A tool called without arguments receives an empty object, not null.
    Value arguments = Value::Object{};
    if (const Value* a = params.find("arguments")) arguments = *a;
    Value result;
    // An exception from the tool becomes reply text here; if it escaped, it would end the loop and
    // with it the whole session.
    try {
      std::string text = co_await call(std::move(name), std::move(arguments));
      result = tool_result(std::move(text), false);
    } catch (const Error& e) {
      result = tool_result(e.text(), true);
    } catch (const std::exception& e) {
      result = tool_result(e.what(), true);
    }
    reply = jsonrpc_result(std::move(id), std::move(result));
  } else {
    reply = jsonrpc_error(std::move(id), METHOD_NOT_FOUND, "method not found: " + method);
  }
  std::string text = mcp_message_text(reply);
  if (raw_id) text = with_raw_id(std::move(text), echoed_id, *raw_id);
  co_return text;
}

std::optional<std::string> LineReader::next_line() {
  while (true) {
    auto lf = buffer_.find('\n');
    // Buffered lines are handed out before the descriptor is read again, since one read may bring
    // several. With "a\nb" buffered, the first call returns "a"; "b" waits for its newline, or is
    // returned as it is at the end of input.
    if (lf != std::string::npos || (eof_ && !buffer_.empty())) {
      std::string line = buffer_.substr(0, lf == std::string::npos ? buffer_.size() : lf);
      buffer_.erase(0, lf == std::string::npos ? buffer_.size() : lf + 1);
      if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      // Throws after the line has left the buffer. `run_mcp_loop` does not catch this, so invalid
      // input ends the loop.
      if (!is_valid_utf8(line)) fail("stream did not contain valid UTF-8");
      return line;
    }
    // Once the end was seen and the buffer is empty, each further call returns here without
    // reading again.
    if (eof_) return std::nullopt;
    char buf[INPUT_BUFFER_BYTES];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    if (n == 0) {
      // Goes round once more, so that an unterminated last line is still returned.
      eof_ = true;
    } else {
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
}

// The text must hold no raw newline, as the reader would see two messages; compact JSON escapes
// those inside strings.
void write_mcp_line(int fd, std::string_view text) {
  std::string out(text);
  out += '\n';
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    // A write may take only part of the data, as on a pipe; the loop continues with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

boost::asio::awaitable<void> run_mcp_loop(ToolCaller call, int input_fd, int output_fd) {
  LineReader reader(input_fd);
  while (true) {
    // The read can wait indefinitely for input, so it runs on the blocking pool and leaves the
    // executor free.
    auto line = co_await run_blocking([&] { return reader.next_line(); });
    if (!line) co_return;
    auto reply = co_await handle_mcp_line(*line, call);
    if (reply) co_await run_blocking([&] { write_mcp_line(output_fd, *reply); });
  }
}

boost::asio::awaitable<void> run_mcp_server(const control::ControlClient& client, int input_fd, int output_fd) {
  // Holds `client` by reference, so the caller must keep the client alive until this coroutine has
  // finished. The closure itself lives in the loop's frame, where it outlasts each call made
  // through it.
  ToolCaller call = [&client](std::string name, Value arguments) -> boost::asio::awaitable<std::string> {
    co_return co_await call_tool(client, std::move(name), std::move(arguments));
  };
  co_await run_mcp_loop(std::move(call), input_fd, output_fd);
}

}  // namespace tervik::mcp
