// Models gateway: one OpenAI-compatible endpoint on 127.0.0.1 in front of
// every model server of the circle.
//
// Programs on this machine point an OpenAI client at
// http://127.0.0.1:{models_port}/v1 and name a model in each request. The
// gateway knows every model that a *backend* serves (a model server running
// on this machine, or one that another member shares as a service with the
// protocol "openai") and passes each request on to the backend that serves
// the requested model, over a fresh HTTP/1.1 connection: a local TCP
// connection or a tunnel through the peer network. The backend's reply comes
// back as it arrives (server-sent events chunk by chunk) with one header
// added, "x-tervik-backend", naming the backend.
//
//     auto state = std::make_shared<ModelGatewayState>(connector);
//     co_await serve_model_gateway(state, 7781);   // returns only with a failure
//
//     std::vector<ModelRoute> routes = co_await gather_model_routes(*state);
//     // {"id":"llama3","alias":"studio/llama3","machine":"studio",
//     //  "backend":{"type":"remote","machine":"ab12…","machine_slug":"studio","service":"ollama"}}
//
// A model is named by its plain id (a backend on this machine wins, else the
// first remote backend that lists it) or by its alias, the serving machine's
// slug, a slash and the id; a request by alias reaches the backend with the
// plain id in its "model". The route list is built by asking every backend
// for GET /v1/models, all at once, and is kept for ROUTE_CACHE_TTL.
//
// The gateway asks for no token: it listens on 127.0.0.1 only, answers only
// requests addressed to a localhost host name (so a web page cannot reach it
// through a rebound DNS name), and refuses requests that a browser sends on
// behalf of a web page of any other origin. Its own failures have the body
// {"error":{"message":"...","type":"tervik_gateway_error"}}. Since any local
// user can connect, idle clients cannot pile up: the connections are capped
// well under the descriptor limit (503 past the cap), and a new connection
// must send its first request head within GATEWAY_HEAD_TIMEOUT.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/models/views.hpp"
#include "core/util/json_value.hpp"

namespace tervik::models {

// Largest request body the gateway reads (and forwards).
inline constexpr std::size_t GATEWAY_BODY_LIMIT = 64 * 1024 * 1024;  // bytes
// Largest request head (request line and headers).
inline constexpr std::size_t GATEWAY_HEADER_LIMIT = 16 * 1024;  // bytes
// How long a client connection may take to send a whole request, and how
// long it may stay idle between two requests.
inline constexpr std::chrono::seconds GATEWAY_REQUEST_TIMEOUT{120};
// How long a new connection may take to send its first request head.
inline constexpr std::chrono::seconds GATEWAY_HEAD_TIMEOUT{10};
// The most client connections held at once, whatever the descriptor limit,
// and the fewest, however small it is.
inline constexpr std::size_t GATEWAY_CONNECTION_LIMIT = 1024;
inline constexpr std::size_t GATEWAY_CONNECTION_FLOOR = 16;
// The answer (503) to a client past the connection cap.
inline constexpr const char* GATEWAY_BUSY = "too many gateway connections";
// Pauses of the accept loop after a failure that may pass (out of
// descriptors): the first, doubled after each further failure up to the last.
inline constexpr std::chrono::milliseconds GATEWAY_ACCEPT_RETRY_FIRST{100};
inline constexpr std::chrono::milliseconds GATEWAY_ACCEPT_RETRY_MAX{1000};
// Bytes of a backend's reply body relayed at a time.
inline constexpr std::size_t GATEWAY_RELAY_BUFFER = 64 * 1024;  // bytes
// How long a route list is reused before the backends are asked again.
inline constexpr std::chrono::seconds ROUTE_CACHE_TTL{10};
// Limit of one backend listing up to its reply head (connect, send, head).
inline constexpr std::chrono::seconds BACKEND_LISTING_TIMEOUT{4};
// Limit of reading a listing's body once its head has come.
inline constexpr std::chrono::seconds BACKEND_LISTING_BODY_TIMEOUT{4};
// Largest listing body read from a backend.
inline constexpr std::size_t BACKEND_LISTING_LIMIT = 16 * 1024 * 1024;  // bytes

// The reply header that names the backend of a forwarded request.
inline constexpr const char* BACKEND_HEADER = "x-tervik-backend";
// The "type" of the gateway's error bodies.
inline constexpr const char* GATEWAY_ERROR_TYPE = "tervik_gateway_error";
// Refusal of a request whose Host is not a localhost name.
inline constexpr const char* HOST_REFUSAL = "the Tervik gateway only answers requests addressed to localhost";
// Refusal of a request that a browser sends for a page of another origin.
inline constexpr const char* ORIGIN_REFUSAL = "the Tervik gateway only answers requests from pages on localhost";
// Answer to a request whose body names no model.
inline constexpr const char* MODEL_FIELD_MISSING = "request body needs a \"model\" field; see GET /v1/models";

// A byte stream to a backend: a TCP connection, or a tunnel to another
// machine. One read and one write may be in flight at once. Destroying the
// object closes the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into `buffer`; 0 once the other side has
  // finished sending.
  virtual boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // Writes some of `data`; how many bytes were taken.
  virtual boost::asio::awaitable<std::size_t> write(std::span<const std::uint8_t> data) = 0;
  // The TCP connection this stream is, if it is one; the HTTP code then
  // uses the socket directly.
  virtual boost::asio::ip::tcp::socket* tcp_socket() noexcept { return nullptr; }
};
using ByteStreamPtr = std::unique_ptr<ByteStream>;

// The stream kind of a TCP connection.
ByteStreamPtr tcp_byte_stream(boost::asio::ip::tcp::socket socket);

// Connects to 127.0.0.1:`port` and switches Nagle's algorithm off (a failure
// of that is ignored). A failed connect throws the system error unchanged
// ("Connection refused (os error 111)").
boost::asio::awaitable<ByteStreamPtr> connect_local(std::uint16_t port);

// How the gateway reaches the rest of the daemon. Shared, callable from any
// task.
class BackendConnector {
 public:
  virtual ~BackendConnector() = default;
  // The slug of this machine's configured name, read at each call.
  virtual std::string local_slug() const = 0;
  // Every backend: this machine's running model servers first, then the
  // "openai" services of online circle members. Never fails.
  virtual boost::asio::awaitable<std::vector<Backend>> list_backends() = 0;
  // A stream to the backend, or the failure (a local connection's system
  // error, a tunnel's refusal) unchanged.
  virtual boost::asio::awaitable<ByteStreamPtr> connect_backend(const Backend& backend) = 0;
};

// The route list of one gateway, rebuilt at most once per ROUTE_CACHE_TTL;
// one rebuild runs at a time, and callers that arrive meanwhile wait for it
// and take its result.
class RouteCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now` reads the monotonic clock (the steady clock unless a test gives one).
  explicit RouteCache(Clock now = {});
  ~RouteCache();
  RouteCache(const RouteCache&) = delete;
  RouteCache& operator=(const RouteCache&) = delete;

  // The cached list while it is younger than ROUTE_CACHE_TTL, else the
  // result of `build` (which is then cached, also when it is empty).
  boost::asio::awaitable<std::vector<ModelRoute>> get(
      const std::function<boost::asio::awaitable<std::vector<ModelRoute>>()>& build);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The gateway's shared state: one per daemon, shared by the gateway server
// and the control API's GET /v1/models.
struct ModelGatewayState {
  explicit ModelGatewayState(std::shared_ptr<BackendConnector> c, RouteCache::Clock now = {})
      : connector(std::move(c)), cache(std::move(now)) {}

  std::shared_ptr<BackendConnector> connector;
  RouteCache cache;
};

// "{label} on this machine (:{port})" for a local backend, "{service} on
// {machine_slug}" for a remote one.
std::string backend_label(const Backend& backend);

// `label` as a header value: "?" when it holds a byte below 32 other than
// tab, or 127.
std::string backend_header_value(std::string_view label);

// Whether a request with this Host header (none: absent) is addressed to
// this machine: empty, "localhost", "127.0.0.1", "[::1]" or a name ending in
// ".localhost", any letter case, with any port.
bool host_allowed(std::optional<std::string_view> host);

// Whether a request with this Origin header (none: absent) may use the
// gateway: no Origin (programs other than browsers send none), or the origin
// of a page on a localhost host as `host_allowed` names them ("http://
// localhost:3000"). "null" and every other origin are refused.
bool origin_allowed(std::optional<std::string_view> origin);

// The gateway's error body for `message`, compact JSON.
std::string gateway_error_body(std::string_view message);

// The model ids that a GET /v1/models reply lists: the string "id" of every
// element of the top-level "data" array, in order; empty when there is no
// such array.
std::vector<std::string> listing_model_ids(const json::Value& listing);

// The "model" member of a request body when it is a JSON string.
std::optional<std::string> requested_model(const json::Value& body);

// The route for `model`: the first whose alias is `model`, else the first
// with that id and a local backend, else the first with that id; null when
// none matches.
const ModelRoute* choose_route(const std::vector<ModelRoute>& routes, std::string_view model);

// `body` with its "model" set to `id`, as compact JSON with the members of
// every object in the byte order of their names.
std::string rewrite_model(json::Value body, std::string_view id);

// The body of the gateway's GET /v1/models: every plain id once (owned by
// the machine of its first route) and every alias once (owned by its
// machine), in the byte order of the names:
// {"data":[{"id":..,"object":"model","owned_by":..},...],"object":"list"}.
std::string gateway_model_list(const std::vector<ModelRoute>& routes);

// The routes of every backend that lists its models; from the cache while it
// is fresh. Never fails: a backend whose listing fails is left out (and
// logged at debug).
boost::asio::awaitable<std::vector<ModelRoute>> gather_model_routes(ModelGatewayState& state);

// Asks one backend for GET /v1/models (BACKEND_LISTING_TIMEOUT up to the
// reply head, BACKEND_LISTING_BODY_TIMEOUT for the body): the listed ids, or
// a failure ("HTTP 404 Not Found", "deadline has elapsed", a connection
// failure, a body that is not JSON).
boost::asio::awaitable<std::vector<std::string>> list_backend_models(BackendConnector& connector,
                                                                     const Backend& backend);

// One GET of `target` on 127.0.0.1:`port` with Host 127.0.0.1, all of it
// within `limit`: the status and the whole body (at most
// BACKEND_LISTING_LIMIT bytes). Throws the connection's or the reader's
// failure, or "deadline has elapsed".
struct LocalReply {
  unsigned status = 0;
  std::string body;
};
boost::asio::awaitable<LocalReply> local_http_get(std::uint16_t port, std::string target,
                                                  std::chrono::milliseconds limit);

// How many threads serve the gateway's connections.
inline constexpr unsigned GATEWAY_THREADS = 2;

// The gateway's own threads, each running a single-threaded I/O context.
// A connection stays on one of them from its accept to its end, so the
// hand-offs between the steps of a request never wake another thread (which
// costs more than the rest of the gateway's work on a busy machine).
class GatewayThreads {
 public:
  explicit GatewayThreads(unsigned count = GATEWAY_THREADS);
  // Stops the contexts and joins the threads; must not run on one of them.
  ~GatewayThreads();
  GatewayThreads(const GatewayThreads&) = delete;
  GatewayThreads& operator=(const GatewayThreads&) = delete;

  // The executor of thread `i`.
  boost::asio::any_io_executor executor(unsigned i) const;
  // The executor of the next thread, round-robin.
  boost::asio::any_io_executor next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Picks the executor of a new connection.
using ConnectionPlacer = std::function<boost::asio::any_io_executor()>;

// How long a stopping gateway waits for its connections to end once they
// have been cancelled.
inline constexpr std::chrono::seconds GATEWAY_STOP_LIMIT{3};

// The connections under way of one gateway, so that a stop can end them.
// Callable from any thread.
class GatewayConnections {
 public:
  GatewayConnections();
  ~GatewayConnections();
  GatewayConnections(const GatewayConnections&) = delete;
  GatewayConnections& operator=(const GatewayConnections&) = delete;

  // Starts `connection` on `executor` (which must be single-threaded, an
  // I/O context's or a strand's) with a cancellation that `cancel_all`
  // emits; the connection leaves the set when it ends. After `cancel_all`
  // a connection is not started.
  void spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> connection);
  // Cancels every connection, each on its own executor, and refuses new ones.
  void cancel_all();
  // Waits until every connection has ended.
  boost::asio::awaitable<void> join();
  // How many connections are under way.
  std::size_t size() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The connection cap of a gateway in a process that may open `descriptors`
// files: a quarter of them (the control server takes half, sessions, peers
// and files need the rest), within GATEWAY_CONNECTION_FLOOR and
// GATEWAY_CONNECTION_LIMIT.
std::size_t gateway_connection_limit_for(std::uint64_t descriptors) noexcept;

// The limits of one gateway's client connections; tests shorten them.
struct GatewayLimits {
  std::chrono::milliseconds head_timeout = GATEWAY_HEAD_TIMEOUT;
  // 0: gateway_connection_limit_for(descriptor_limit()) when serving begins.
  std::size_t max_connections = 0;
};

// Binds the gateway's listener on 127.0.0.1:`port` (0: a free port); throws
// the system error unchanged.
boost::asio::ip::tcp::acceptor bind_model_gateway(boost::asio::any_io_executor executor, std::uint16_t port);

// Serves the gateway on `listener` until an accept fails (then it throws
// that failure) or the task is cancelled. Each connection runs, outside this
// task and until it ends, on the executor that `place` gives (by default a
// new strand of the listener's executor, which should then be the runtime's
// own rather than a strand). Failures that may pass (out of descriptors, an
// aborted connection) are waited out, with pauses of
// GATEWAY_ACCEPT_RETRY_FIRST doubling up to GATEWAY_ACCEPT_RETRY_MAX. With
// `connections` each connection runs in that set. A new connection must send
// its first request head within the head limit; past the connection cap a
// client is answered 503 (GATEWAY_BUSY) and closed at once.
boost::asio::awaitable<void> run_model_gateway(boost::asio::ip::tcp::acceptor& listener,
                                               std::shared_ptr<ModelGatewayState> state, ConnectionPlacer place = {},
                                               GatewayConnections* connections = nullptr, GatewayLimits limits = {});

// Binds 127.0.0.1:`port`, logs "model gateway on http://127.0.0.1:{}/v1" and
// serves on GatewayThreads of its own; returns only with a failure (the
// bind's or an accept's) or when cancelled. Connections under way are then
// cancelled (a client sees its connection close) and waited for, at most
// GATEWAY_STOP_LIMIT; when one outlasts that, the gateway's threads are left
// running until the process ends.
boost::asio::awaitable<void> serve_model_gateway(std::shared_ptr<ModelGatewayState> state, std::uint16_t port);

}  // namespace tervik::models
