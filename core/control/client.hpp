// Control client: how a command, the attach client or the MCP server reaches
// the local daemon's control API.
//
// A client is made from the daemon's `ControlInfo` (the fields of
// control.json) and proves at creation that the daemon answers:
//
//     auto client = co_await control_client_new(data_dir, read_control_info);
//     auto reply = co_await client.get("/v1/agents");         // 2xx: status and body
//     co_await client.post("/v1/shutdown", "{}");             // compact JSON body
//     auto ws = co_await client.websocket("/v1/agents/me/0badf00d/attach?cols=80&rows=24");
//
// Every request carries "authorization: Bearer <token>". A reply outside 200
// to 299 throws an Error whose whole text is the daemon's own message: the
// "error" text of an {"error": ...} body, else the whole body as text (bytes
// that are not UTF-8 become U+FFFD), never the status code. A connection
// failure throws the transport's Error with its cause. Nothing times out,
// and a request is never sent twice: only a kept-alive connection that fails
// before any byte of the request was written is replaced by a fresh one,
// once. Kept-alive connections are reused only while they are recent (well
// within the server's idle limit) and show no sign of having been closed.
//
// The client is safe to share between tasks: each request takes a connection
// of its own from a small pool of kept-alive ones. Connections are made on the
// executor of the coroutine that first needs them, so all the requests of one
// client (and of its copies, which share the pool) run on one io_context.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/control/websocket.hpp"
#include "core/util/error.hpp"

namespace tervik::control {

namespace asio = boost::asio;

// The content of control.json.
struct ControlInfo {
  std::uint16_t port = 0;  // the control API's port on 127.0.0.1
  std::string token;       // the control token
  std::uint32_t pid = 0;   // the daemon's process id
  std::string version;     // the daemon's version text
};

// A successful (2xx) reply.
struct Reply {
  unsigned status = 200;
  std::string body;
};

struct HttpPool;

class ControlClient {
 public:
  // A client for `info`, without probing the daemon.
  explicit ControlClient(ControlInfo info);
  // A client for no daemon (port 0); exists so that the type can be a result
  // of co_spawn. Its requests fail.
  ControlClient() : ControlClient(ControlInfo{}) {}

  const ControlInfo& info() const noexcept { return info_; }
  std::uint16_t port() const noexcept { return info_.port; }
  const std::string& token() const noexcept { return info_.token; }

  // "http://127.0.0.1:{port}" followed by `path` unchanged. Callers encode
  // parameters and add queries themselves.
  std::string control_url(std::string_view path) const;

  // The four operations (arguments are taken by value, so that a call may
  // be spawned and awaited later; the client itself must outlive it); `post` and `patch` send `json_body` (compact
  // JSON) with "content-type: application/json".
  boost::asio::awaitable<Reply> get(std::string path) const;
  boost::asio::awaitable<Reply> post(std::string path, std::string json_body) const;
  boost::asio::awaitable<Reply> patch(std::string path, std::string json_body) const;
  boost::asio::awaitable<Reply> del(std::string path) const;

  // The shared send step: `method` on `path`, with a JSON body when given.
  boost::asio::awaitable<Reply> send(std::string method, std::string path, std::optional<std::string> json_body) const;

  // Opens a WebSocket to `path` (with its query) on the control port, the
  // token in the authorization header (see `connect_websocket`).
  boost::asio::awaitable<std::unique_ptr<WebSocket>> websocket(std::string path) const;

  // Whether the daemon has refused a request of this client (or of a copy)
  // because it is stopping (STOPPING_STATUS): nothing of that request was
  // done, and the daemon is about to end.
  bool refused_as_stopping() const noexcept;

 private:
  ControlInfo info_;
  std::shared_ptr<HttpPool> http_;
};

// Limit on the creation probe's reply: a daemon that takes the connection
// but does not answer within it is stuck (stopped, or blocked).
inline constexpr std::chrono::seconds CONTROL_PROBE_TIMEOUT{10};

// The failure of a creation probe that got no reply within
// CONTROL_PROBE_TIMEOUT: a daemon runs but does not answer, so starting
// another one would not help.
class DaemonNotAnswering : public Error {
 public:
  explicit DaemonNotAnswering(std::string message);
  explicit DaemonNotAnswering(std::vector<std::string> chain);

 protected:
  DaemonNotAnswering(ErrorKind kind, RaiseAs raise_as, std::vector<std::string> chain)
      : Error(kind, raise_as, std::move(chain)) {}
  explicit DaemonNotAnswering(const Error& copy) : Error(copy) {}

 private:
  [[noreturn]] static void raise_as(const Error& copy) { throw DaemonNotAnswering(copy); }
};

// The failure of a request whose connection the daemon took and then closed
// before any byte of a reply (a daemon with no room for another connection
// closes it at once). Its text is that of any other sending failure.
class ConnectionClosedUnanswered : public Error {
 public:
  explicit ConnectionClosedUnanswered(std::string message);
  explicit ConnectionClosedUnanswered(std::vector<std::string> chain);

 private:
  explicit ConnectionClosedUnanswered(const Error& copy) : Error(copy) {}
  [[noreturn]] static void raise_as(const Error& copy) { throw ConnectionClosedUnanswered(copy); }
};

// The failure of a creation probe whose connection the daemon closed without
// an answer: it runs, but has no room for another connection now.
class DaemonBusy : public DaemonNotAnswering {
 public:
  explicit DaemonBusy(std::string message);
  explicit DaemonBusy(std::vector<std::string> chain);

 private:
  explicit DaemonBusy(const Error& copy) : DaemonNotAnswering(copy) {}
  [[noreturn]] static void raise_as(const Error& copy) { throw DaemonBusy(copy); }
};

// Makes a client for the daemon that `info` describes: nothing gives "the
// Tervik daemon is not running"; then probes GET /v1/status, and a failing
// probe gives "the Tervik daemon is not responding" over the probe's failure
// (a `DaemonNotAnswering` over "no reply within {} s" when the probe timed
// out, a `DaemonBusy`, "the Tervik daemon is busy: it closed the connection
// without an answer (too many connections to it may be open)", when the
// daemon closed the probe's connection unanswered).
boost::asio::awaitable<ControlClient> control_client_new(std::optional<ControlInfo> info);

// Reads control.json in a data directory: nothing when it does not exist,
// throws Error when it cannot be read or parsed.
using ControlInfoReader = std::function<std::optional<ControlInfo>(const std::filesystem::path& data_dir)>;

// The same, reading the info first with `read` on the blocking pool (a
// failure of `read` propagates unchanged).
boost::asio::awaitable<ControlClient> control_client_new(const std::filesystem::path& data_dir, ControlInfoReader read);

// The failure text of a non-2xx reply body: the "error" text of an error body
// ({"error": "..."} with any other keys beside it, or ["..."]), else the whole
// body with invalid UTF-8 replaced by U+FFFD.
std::string reply_failure_text(std::string_view body);

// Decodes a 2xx reply body with `decode`; a failure becomes "decoding daemon
// response" over the decoder's Error.
template <typename Decode>
auto decode_daemon_response(std::string_view body, Decode&& decode) {
  return with_context("decoding daemon response", [&] { return std::forward<Decode>(decode)(body); });
}

// Opens a WebSocket client connection to ws://127.0.0.1:{port}{target}:
// TCP, then the opening handshake (GET with the upgrade headers, version 13,
// a random key) carrying "authorization: Bearer <token>" unless `token` is
// empty. Failures: "IO error: <system text>" for the connection, "HTTP error:
// <status> <reason>" for a refused upgrade, followed by ": " and the reply's
// failure text (`reply_failure_text`) when the refusal has a body. The connection runs on the
// calling coroutine's executor.
boost::asio::awaitable<std::unique_ptr<WebSocket>> connect_websocket(std::uint16_t port, std::string target,
                                                                     std::string token);

}  // namespace tervik::control
