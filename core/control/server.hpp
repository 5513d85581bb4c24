// Control server: the daemon's HTTP/1.1 API on 127.0.0.1, behind its bearer
// token.
//
// A `Router` maps a method and a path pattern to a handler. Patterns are
// literal segments and parameters in braces ("/v1/agents/{machine}/{id}/peek");
// a literal segment wins over a parameter at the same place, parameters are
// matched against the raw path and percent-decoded afterwards, and nothing
// normalises "." or ".." segments. A path that no route matches is answered
// 404 with an error body naming the method and path, and a known path with
// another method 405 with an empty body, both only after the token check,
// which stands in front of everything.
//
// Handlers are coroutines that take the `Request` and give a `Response`:
//
//     Router router;
//     router.get("/v1/status", [d](Request& req) -> boost::asio::awaitable<Response> {
//       co_return Response::json(status_json(*d));
//     });
//     router.websocket("/v1/agents/{machine}/{id}/attach",
//         [d](Request& req) -> boost::asio::awaitable<WebSocketSession> {
//           auto channels = co_await open_channels(*d, req);  // the caller's own; may throw
//           co_return [channels](WebSocket& ws) -> boost::asio::awaitable<void> { ... };
//         });
//     ControlServer server(rt.executor(), std::move(router), token);
//     auto port = server.bind(7770);
//     co_await server.serve();   // until stop() or a listener failure
//
// A handler that throws `Error` is answered 400 with {"error": "<chain>"}; one
// that throws `Rejection` is answered with its status and plain-text
// explanation (the texts of the JSON body, query and path readers below).
//
// No client can hold the server's resources for as long as it likes
// (`ServerLimits`): a request head and a request body must arrive within
// their time limits and a reply must be taken within its own, a kept-alive
// connection that sends nothing is closed after its idle limit, and the
// number of open connections is capped: at the cap a new connection makes
// room by closing the connection that has been idle longest (then the one
// whose request head has been arriving longest); when every connection is
// busy the newcomer is closed. Running out of descriptors in accept closes
// the longest idle connection too, and otherwise pauses accepting, 100 ms at
// first and doubling up to 1 s. A refused token, a request with a transfer
// coding other than "chunked" and every malformed request close their
// connection after the reply. A WebSocket session is never idle in this
// sense: it gets pings after half its idle limit without traffic and is
// dropped when the whole limit passes, and its closing handshake is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/control/websocket.hpp"
#include "core/util/error.hpp"

namespace tervik::control {

namespace asio = boost::asio;

// Largest request body the server reads; a larger one is answered 413.
constexpr std::size_t REQUEST_BODY_LIMIT = 2 * 1024 * 1024;  // bytes
// Largest request head (request line and headers).
constexpr std::size_t REQUEST_HEADER_LIMIT = 16 * 1024;  // bytes

// How long a request head may take to arrive, from its first byte.
constexpr std::chrono::milliseconds REQUEST_HEAD_TIME_LIMIT{10'000};  // ms
// How long a request body may take to arrive, after its head.
constexpr std::chrono::milliseconds REQUEST_BODY_TIME_LIMIT{30'000};  // ms
// How long the client may take to read a reply.
constexpr std::chrono::milliseconds REPLY_WRITE_TIME_LIMIT{30'000};  // ms
// How long a connection may wait for the first byte of its next request.
// The control client reuses a connection only well within this limit.
constexpr std::chrono::milliseconds KEEP_ALIVE_IDLE_LIMIT{60'000};  // ms
// The most connections served at once, whatever the descriptor limit.
constexpr std::size_t CONNECTION_LIMIT = 1024;  // connections
// The fewest, however small the descriptor limit.
constexpr std::size_t CONNECTION_LIMIT_FLOOR = 16;  // connections
// How long the server waits for the client's answer to its WebSocket close
// (and the client for the server's answer to the client's close).
constexpr std::chrono::milliseconds WEBSOCKET_CLOSE_TIME_LIMIT{5'000};  // ms
// A WebSocket that brings nothing in for half of this gets a ping; one
// that brings nothing in for all of it is dropped.
constexpr std::chrono::milliseconds WEBSOCKET_IDLE_LIMIT{60'000};  // ms
// Pauses of the accept loop after a failure that may pass (out of
// descriptors): the first, doubled after each further failure up to the last.
constexpr std::chrono::milliseconds ACCEPT_RETRY_FIRST{100};  // ms
constexpr std::chrono::milliseconds ACCEPT_RETRY_MAX{1'000};  // ms

// The server's limits; tests shorten them.
struct ServerLimits {
  std::chrono::milliseconds head_time = REQUEST_HEAD_TIME_LIMIT;
  std::chrono::milliseconds body_time = REQUEST_BODY_TIME_LIMIT;
  std::chrono::milliseconds reply_time = REPLY_WRITE_TIME_LIMIT;
  std::chrono::milliseconds idle_time = KEEP_ALIVE_IDLE_LIMIT;
  std::chrono::milliseconds websocket_close_time = WEBSOCKET_CLOSE_TIME_LIMIT;
  std::chrono::milliseconds websocket_idle_time = WEBSOCKET_IDLE_LIMIT;
  // 0: `connection_limit_for(descriptor_limit())` when the server is made.
  std::size_t max_connections = 0;
};

// The connection cap for a process that may open `descriptors` files: half
// of them (the rest is for sessions, peers and files), within
// CONNECTION_LIMIT_FLOOR and CONNECTION_LIMIT.
std::size_t connection_limit_for(std::uint64_t descriptors) noexcept;

// Content types of the replies.
inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json";
inline constexpr std::string_view TEXT_CONTENT_TYPE = "text/plain; charset=utf-8";

// The refusal of the token check.
inline constexpr std::string_view TOKEN_REFUSAL = "missing or invalid token";
// The refusal of a change (a new session, a setting, ...) once the daemon
// is stopping, and its status: the client waits for that daemon to end and
// asks the next one.
inline constexpr std::string_view STOPPING_REFUSAL = "the daemon is shutting down";
inline constexpr unsigned STOPPING_STATUS = 503;

// One request as a handler sees it.
struct Request {
  std::string method;  // "GET", "POST", ...
  // The raw request target, path and query as received. May carry the
  // control token: never log it; log `redact_token(target)` instead.
  std::string target;
  std::string path;   // the raw path (before "?")
  std::string query;  // the raw query string (after the first "?"), or empty
  // Path parameters of the matched route, percent-decoded.
  std::map<std::string, std::string, std::less<>> params;
  // The query string's pairs in order, form-decoded ("+" is a space).
  std::vector<std::pair<std::string, std::string>> query_pairs;
  // Headers in order, names lowercased.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The path parameter `name`; empty when the route has none of that name.
  const std::string& param(std::string_view name) const;

  // The path parameter `name` as a decimal unsigned 16-bit number (an
  // optional leading "+"); throws `Rejection` (400) otherwise.
  std::uint16_t port_param(std::string_view name) const;

  // The first header `name` (any case), if any.
  std::optional<std::string_view> header(std::string_view name) const;

  // The query value of `key`, if present. A key given twice throws
  // `Rejection` (400, "Failed to deserialize query string: duplicate field
  // `key`"). Other keys, "token" among them, are ignored.
  std::optional<std::string> query_value(std::string_view key) const;

  // The query value of `key` as a decimal unsigned 16-bit number (an optional
  // leading "+"); nothing when absent; throws `Rejection` (400) when given
  // twice or not such a number (empty, sign alone, "-", over 65535, ...).
  std::optional<std::uint16_t> query_u16(std::string_view key) const;

  // The body of a route that requires a JSON body, after the content-type
  // check: a request without a JSON content type (application/json or
  // application/<x>+json) throws `Rejection` 415. The JSON layer decodes the
  // text and reports its failures with `reject_json_syntax` and
  // `reject_json_data`.
  const std::string& json_body() const;

  // The same for an optional body: nothing when the request carries no
  // content-type header; a JSON content type gives the body; any other
  // content type throws `Rejection` 415.
  std::optional<std::string> optional_json_body() const;
};

// One reply.
struct Response {
  unsigned status = 200;
  std::string body;
  std::string content_type;  // empty: no content-type header
  // Extra headers (names lowercase).
  std::vector<std::pair<std::string, std::string>> headers;

  // 200 with a compact JSON body.
  static Response json(std::string body, unsigned status = 200);
  // A plain-text reply ("text/plain; charset=utf-8").
  static Response text(unsigned status, std::string body);
};

// A refusal of a request that does not decode into what its handler reads
// (body, query, path parameter): answered with `status` and `text` as plain
// text, not as an error body.
class Rejection : public Error {
 public:
  Rejection(unsigned status, std::string text);
  unsigned status() const noexcept { return detail<unsigned>(); }

 private:
  explicit Rejection(const Error& copy) : Error(copy) {}
  [[noreturn]] static void raise_as(const Error& copy) { throw Rejection(copy); }
};

// The readers' refusals, for the JSON layer and handlers:
// 400 "Failed to parse the request body as JSON: <message>".
[[noreturn]] void reject_json_syntax(std::string_view reader_message);
// 422 "Failed to deserialize the JSON body into the target type: <path>: <message>".
[[noreturn]] void reject_json_data(std::string_view key_path, std::string_view reader_message);
// 400 "Failed to deserialize query string: <reason>".
[[noreturn]] void reject_query(std::string_view reason);

// The body {"error":"<text>"} of every failing reply of the frame, written
// compact with the text escaped as JSON.
//
// NOTE: the one place that writes JSON by hand; switch it to the JSON layer
// (core/util/json) once that exists.
std::string error_body_json(std::string_view text);

// The 400 reply for a handler's failure: {"error": "<the whole chain>"}.
Response error_reply(const Error& error);

// The 404 reply for a path that no route matches: {"error": "the daemon has
// no route for <METHOD> <path>"}.
Response no_route_reply(std::string_view method, std::string_view path);

// The refusal of a request whose transfer codings (every "transfer-encoding"
// header, comma-separated) are anything but the one coding "chunked": 501
// "Transfer-Encoding '<value>' is not supported". Nothing when there is no
// such header or it says "chunked" (any case).
std::optional<Response> transfer_coding_refusal(const Request& request);

// Compares a presented token with the expected one in time that depends only
// on their lengths.
bool token_matches(std::string_view presented, std::string_view expected) noexcept;

// The token check: true when the first authorization header value (nothing
// when absent) is "Bearer <token>" of visible ASCII and tab only, or when a
// piece of the raw query string (split at "&", not decoded) is
// "token=<token>".
bool request_has_token(std::optional<std::string_view> authorization, std::string_view raw_query,
                       std::string_view token) noexcept;

// `target` with the value of every "token" query piece replaced by
// "<redacted>", for logging.
std::string redact_token(std::string_view target);

// The pairs of a raw query string in order, each key and value form-decoded
// ("+" is a space, then percent escapes); empty pieces are skipped and a piece
// without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

// Percent-decodes `text` ("+" stays as it is); a malformed escape is kept
// as it stands.
std::string percent_decode(std::string_view text);

// What a WebSocket route's handler gives when it accepts the upgrade: the
// session to run on the connection after the 101 reply. When the session
// returns, the connection is closed.
using WebSocketSession = std::function<boost::asio::awaitable<void>(WebSocket&)>;

// An HTTP route's handler.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A WebSocket route's handler: runs before the upgrade is agreed (after the
// token check and the upgrade header checks), so that any failure is an
// ordinary HTTP reply; gives the session to run after it.
using WebSocketHandler = std::function<boost::asio::awaitable<WebSocketSession>(Request&)>;

// The outcome of looking a request up in the router.
struct RouteMatch {
  enum class Kind { Found, NotFound, MethodNotAllowed } kind = Kind::NotFound;
  const Handler* handler = nullptr;                        // Found, HTTP route
  const WebSocketHandler* websocket = nullptr;             // Found, WebSocket route
  std::map<std::string, std::string, std::less<>> params;  // Found: decoded
  std::string allow;                                       // MethodNotAllowed: "GET,POST"
  bool head_as_get = false;                                // a HEAD served by a GET route
};

// Routes by method and path pattern.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Registers `handler` for `method` on `pattern` ("/v1/services/{name}").
  // Throws Error for a malformed pattern or a method already registered on
  // the same pattern.
  void add(std::string_view method, std::string_view pattern, Handler handler);
  void get(std::string_view pattern, Handler h) { add("GET", pattern, std::move(h)); }
  void post(std::string_view pattern, Handler h) { add("POST", pattern, std::move(h)); }
  void patch(std::string_view pattern, Handler h) { add("PATCH", pattern, std::move(h)); }
  void del(std::string_view pattern, Handler h) { add("DELETE", pattern, std::move(h)); }

  // Registers a WebSocket route: GET `pattern` with a WebSocket upgrade.
  void websocket(std::string_view pattern, WebSocketHandler handler);

  // A check that every handler added after this call for a method that
  // changes state (any but GET and HEAD) runs first; it refuses a request by
  // throwing (`Rejection` for a status of its own). The daemon refuses
  // changes this way once it is stopping.
  using ChangeGuard = std::function<void(const Request&)>;
  void guard_changes(ChangeGuard guard);

  // Looks up `method` on the raw `path`. HEAD falls back to a GET route.
  RouteMatch match(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  std::unique_ptr<Node> root_;
  ChangeGuard guard_;
};

struct ServerState;

// The server: listens on 127.0.0.1, checks the token on every request and
// dispatches to the router. Each connection is served on a task of its own
// (HTTP/1.1 with keep-alive), so requests run concurrently.
class ControlServer {
 public:
  ControlServer(asio::any_io_executor executor, Router router, std::string token, ServerLimits limits = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds 127.0.0.1:`port` (0: a port the system chooses) and gives the port
  // bound. Throws the system's Error ("Address already in use (os error
  // 98)") unchanged.
  std::uint16_t bind(std::uint16_t port);

  // The bound port (0 before `bind`).
  std::uint16_t port() const noexcept;

  // Spreads the connections over the executors that `next` gives in turn
  // (a runtime's io shards, each run by one thread): each connection is
  // served on one of them, its handlers included, and the accepting runs on
  // the first one it gives. Without it every connection runs on a strand of
  // the server's executor. Call before `bind`.
  void spread_connections(std::function<asio::any_io_executor()> next);

  // Accepts and serves connections until `stop()` (then it returns) or a
  // listener failure (then it throws that Error).
  boost::asio::awaitable<void> serve();

  // Stops: no further connection is accepted, idle connections are closed,
  // a request in progress gets its reply and then its connection closes,
  // WebSocket sessions get a close frame (within their close limit) and
  // then see their connection end. Safe from any thread.
  void stop();

  // Stops, then waits until every connection's task has ended (each within
  // the limits above).
  boost::asio::awaitable<void> close();

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace tervik::control
