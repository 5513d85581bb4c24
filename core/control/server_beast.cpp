// The control server's connections: HTTP/1.1 and WebSocket on Boost.Beast.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/control/beast_support.hpp"
#include "core/control/server.hpp"
#include "core/platform/descriptors.hpp"
#include "core/util/log.hpp"
#include "core/util/run_on.hpp"
#include "core/util/task_scope.hpp"

namespace tervik::control {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::control::server";
// What an idle connection reads at most while it waits for the first byte of
// its next request; the head parser reads the rest.
constexpr std::size_t IDLE_READ_SIZE = 4096;  // bytes

// After a reply that leaves part of a request unread, how long and how much
// the server goes on reading (and dropping) before it closes, so that the
// client gets to read the reply instead of a connection reset.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_LIMIT = 8 * 1024 * 1024;  // bytes

using beast_support::use_tuple;

bool header_has_token(std::string_view value, std::string_view token) {
  // A comma-separated list of tokens, compared without regard to case.
  std::size_t start = 0;
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    auto item = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// The upgrade checks of a WebSocket route, in order; nothing when they pass.
std::optional<Response> websocket_refusal(const Request& req, unsigned version) {
  auto connection = req.header("connection");
  if (!connection || !header_has_token(*connection, "upgrade")) {
    return Response::text(400, "Connection header did not include 'upgrade'");
  }
  auto upgrade = req.header("upgrade");
  if (!upgrade || !beast::iequals(*upgrade, "websocket")) {
    return Response::text(400, "`Upgrade` header did not include 'websocket'");
  }
  if (!req.header("sec-websocket-key")) return Response::text(400, "`Sec-WebSocket-Key` header missing");
  auto ver = req.header("sec-websocket-version");
  if (!ver || *ver != "13") return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (version < 11) {
    return Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

// A WebSocket over the connection's TCP stream (server role).
// The accepted side: the stream rides on the connection's tcp_stream.
class ServerWebSocket final : public beast_support::BeastWebSocket<beast::tcp_stream&> {
 public:
  explicit ServerWebSocket(beast::tcp_stream& stream) : BeastWebSocket(stream) {
    this->stream().set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    // Every message goes out as one frame (a whole scrollback's replay
    // too), written straight from the caller's buffer.
    this->stream().auto_fragment(false);
  }

  template <typename Req>
  boost::asio::awaitable<boost::system::error_code> accept(const Req& req) {
    auto [ec] = co_await stream().async_accept(req, use_tuple);
    co_return ec;
  }
};

// Where a connection stands, as the accept loop sees it when it must make
// room.
enum class Phase : std::uint8_t {
  Idle,      // waiting for the first byte of a request: dropped first
  Head,      // a request head is arriving: dropped next
  Busy,      // a request is being served
  Upgraded,  // a WebSocket session runs
  Dropping,  // picked to make room; closed on its strand unless it moves on
};

std::int64_t now_ticks() noexcept { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

// One accepted connection.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Touched only on the connection's executor (a strand, or an io shard):
  bool stopping = false;                // the server is stopping
  std::shared_ptr<ServerWebSocket> ws;  // the WebSocket session's, while it runs
  // Written on the connection's strand, read by the accept loop too:
  std::atomic<Phase> phase{Phase::Idle};
  std::atomic<std::int64_t> since{now_ticks()};  // when `phase` was entered

  void enter(Phase p) noexcept {
    since.store(now_ticks(), std::memory_order_relaxed);
    phase.store(p, std::memory_order_relaxed);
  }
};

struct ServerState {
  asio::any_io_executor executor;
  Router router;
  std::string token;
  ServerLimits limits;
  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor acceptor;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::vector<std::weak_ptr<Connection>> connections;
  std::function<asio::any_io_executor()> connection_executor;  // set before serving, or empty
  TaskScope tasks;  // the connections, and the closes of stop and of making room

  ServerState(asio::any_io_executor ex, Router r, std::string t, ServerLimits l)
      : executor(ex),
        router(std::move(r)),
        token(std::move(t)),
        limits(l),
        accept_strand(asio::make_strand(ex)),
        acceptor(accept_strand),
        tasks(ex) {}
};

namespace {

using State = ServerState;
using StringRequest = http::request<http::string_body>;

Request to_request(const http::request_header<>& head) {
  Request r;
  r.method = std::string(head.method_string());
  r.target = std::string(head.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.query_pairs = parse_query_pairs(r.query);
  for (const auto& field : head) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return r;
}

// Writes `out` as the reply to a request of `version`, within the reply time
// limit; gives whether the connection may stay open.
boost::asio::awaitable<bool> write_reply(Connection& conn, const ServerLimits& limits, const Response& out,
                                         unsigned version, bool keep_alive, bool head) {
  http::response<http::string_body> res{static_cast<http::status>(out.status), version};
  if (!out.content_type.empty()) res.set(http::field::content_type, out.content_type);
  for (const auto& [name, value] : out.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  if (head) {
    res.content_length(out.body.size());
  } else {
    res.body() = out.body;
    res.prepare_payload();
  }
  conn.stream.expires_after(limits.reply_time);
  auto [ec, n] = co_await http::async_write(conn.stream, res, use_tuple);
  (void)n;
  conn.stream.expires_never();
  co_return !ec && keep_alive;
}

// Closes after a reply sent while request bytes were still unread.
boost::asio::awaitable<void> linger_close(Connection& conn) {
  boost::system::error_code ec;
  conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  conn.stream.expires_after(LINGER_TIME);
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  while (total < LINGER_LIMIT) {
    auto [rec, n] = co_await conn.stream.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
    total += n;
  }
  conn.stream.expires_never();
}

boost::asio::awaitable<void> run_websocket(Connection& conn, const ServerLimits& limits, const StringRequest& req,
                                           WebSocketSession session) {
  // The WebSocket keeps its own time: its pings, its idle and close limits.
  conn.stream.expires_never();
  // Shared with a stop that closes it (see close_for_stop).
  auto socket = std::make_shared<ServerWebSocket>(conn.stream);
  ServerWebSocket& ws = *socket;
  ws.set_limits(limits.websocket_close_time, limits.websocket_idle_time);
  conn.enter(Phase::Upgraded);
  if (conn.stopping) co_return;
  if (auto ec = co_await ws.accept(req)) {
    log_debug(LOG_TARGET, "WebSocket upgrade failed: {}", ec.message());
    co_return;
  }
  conn.ws = socket;
  if (conn.stopping) co_await ws.close();  // the stop came during the upgrade
  try {
    co_await session(ws);
  } catch (...) {
    log_debug(LOG_TARGET, "WebSocket session ended: {}", current_error().text());
  }
  if (ws.is_open()) co_await ws.close();
  conn.ws.reset();
}

// A WebSocket session's end when the server stops, on the connection's
// executor: a close frame, so that the client knows the end for an orderly
// one (a connection that just ends looks lost), within the WebSocket's own
// close limit; then the socket is closed, which fails every later
// operation of the session.
boost::asio::awaitable<void> close_for_stop(std::shared_ptr<Connection> conn, std::shared_ptr<ServerWebSocket> ws) {
  try {
    co_await ws->close();
  } catch (...) {
  }
  boost::system::error_code ignored;
  conn->stream.socket().close(ignored);
}

// Ends of a read that leave nothing to answer.
bool connection_gone(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == http::error::partial_message || ec == beast::error::timeout ||
         ec == asio::error::bad_descriptor;
}

boost::asio::awaitable<void> serve_connection(std::shared_ptr<State> state, std::shared_ptr<Connection> conn) {
  const ServerLimits& limits = state->limits;
  beast::flat_buffer buffer;
  bool linger = false;
  for (;;) {
    if (conn->stopping) break;
    // Idle until the first byte of the next request, unless it came along
    // with the last one.
    if (buffer.size() == 0) {
      conn->enter(Phase::Idle);
      conn->stream.expires_after(limits.idle_time);
      auto [ec, n] = co_await conn->stream.async_read_some(buffer.prepare(IDLE_READ_SIZE), use_tuple);
      buffer.commit(n);
      conn->stream.expires_never();
      if (ec) break;  // the idle limit, the client's end, a stop or a drop
    }
    conn->enter(Phase::Head);
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(REQUEST_HEADER_LIMIT);
    head_parser.body_limit(boost::none);  // checked below, after the token
    conn->stream.expires_after(limits.head_time);
    auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, head_parser, use_tuple);
    (void)n;
    conn->stream.expires_never();
    conn->enter(Phase::Busy);
    if (ec) {
      if (!connection_gone(ec)) {
        auto out = ec == http::error::header_limit ? Response::text(431, "Request Header Fields Too Large")
                                                   : Response::text(400, "Bad Request");
        co_await write_reply(*conn, limits, out, 11, false, false);
      }
      break;
    }
    const auto& head = head_parser.get();
    Request request = to_request(head.base());
    unsigned version = head.version();
    bool keep_alive = head.keep_alive() && !conn->stopping;
    bool body_pending = head_parser.chunked() || head_parser.content_length().value_or(0) > 0;
    bool is_head = head.method() == http::verb::head;
    std::string logged = redact_token(request.target);

    // A reply before the body has been read; the connection stays only when
    // `keep` and no body is left unread.
    auto reply_early = [&](const Response& out, bool keep = true) -> boost::asio::awaitable<bool> {
      log_debug(LOG_TARGET, "{} {} -> {}", request.method, logged, out.status);
      if (body_pending || (!keep && buffer.size() > 0)) linger = true;
      co_return co_await write_reply(*conn, limits, out, version, keep && keep_alive && !body_pending, is_head);
    };

    // A body whose length cannot be told: nothing after this head can be
    // read as a request.
    if (auto refusal = transfer_coding_refusal(request)) {
      body_pending = true;
      co_await reply_early(*refusal, false);
      break;
    }
    if (!request_has_token(request.header("authorization"), request.query, state->token)) {
      auto out = Response::json(error_body_json(TOKEN_REFUSAL), 401);
      co_await reply_early(out, false);
      break;
    }
    auto match = state->router.match(request.method, request.path);
    if (match.kind == RouteMatch::Kind::NotFound) {
      auto out = no_route_reply(request.method, request.path);
      if (!co_await reply_early(out)) break;
      continue;
    }
    if (match.kind == RouteMatch::Kind::MethodNotAllowed) {
      Response out{405, {}, {}, {}};
      out.headers.emplace_back("allow", match.allow);
      if (!co_await reply_early(out)) break;
      continue;
    }
    request.params = std::move(match.params);

    // The body, within the limits.
    http::request_parser<http::string_body> parser(std::move(head_parser));
    parser.body_limit(REQUEST_BODY_LIMIT);
    if (!parser.is_done()) {
      boost::system::error_code bec;
      if (parser.content_length().value_or(0) > REQUEST_BODY_LIMIT) {
        bec = http::error::body_limit;
      } else {
        conn->stream.expires_after(limits.body_time);
        auto [rec, bn] = co_await http::async_read(conn->stream, buffer, parser, use_tuple);
        (void)bn;
        conn->stream.expires_never();
        bec = rec;
      }
      if (bec) {
        if (bec == http::error::body_limit) {
          body_pending = true;
          auto out = Response::text(413, "Failed to buffer the request body: length limit exceeded");
          co_await reply_early(out);
        } else if (!connection_gone(bec)) {
          body_pending = true;
          auto out = Response::text(400, "Failed to buffer the request body");
          co_await reply_early(out);
        }
        break;
      }
    }
    body_pending = false;
    StringRequest req = parser.release();
    request.body = std::move(req.body());

    if (match.websocket) {
      if (auto refusal = websocket_refusal(request, version)) {
        if (!co_await reply_early(*refusal)) break;
        continue;
      }
      WebSocketSession session;
      std::optional<Response> failed;
      try {
        session = co_await (*match.websocket)(request);
        if (!session) failed = Response::text(500, "WebSocket route gave no session");
      } catch (const Rejection& r) {
        failed = Response::text(r.status(), r.what());
      } catch (...) {
        failed = error_reply(current_error());
      }
      if (failed) {
        if (!co_await reply_early(*failed)) break;
        continue;
      }
      log_debug(LOG_TARGET, "{} {} -> 101", request.method, logged);
      co_await run_websocket(*conn, limits, req, std::move(session));
      break;
    }

    Response out;
    try {
      out = co_await (*match.handler)(request);
    } catch (const Rejection& r) {
      out = Response::text(r.status(), r.what());
    } catch (...) {
      out = error_reply(current_error());
    }
    log_debug(LOG_TARGET, "{} {} -> {}", request.method, logged, out.status);
    if (!co_await write_reply(*conn, limits, out, version, keep_alive && !conn->stopping, is_head)) break;
  }
  if (linger && !conn->stopping) co_await linger_close(*conn);
  boost::system::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn->stream.socket().close(ignored);
}

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE ||
         ec == asio::error::connection_reset;
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

// The connection to close to make room: the one idle longest, else the one
// whose request head has been arriving longest; it is marked Dropping so
// that it is picked only once. Nothing when every connection is busy or
// upgraded. Called under the state's mutex.
std::shared_ptr<Connection> pick_victim(State& state) {
  std::shared_ptr<Connection> best;
  Phase best_phase = Phase::Busy;
  std::int64_t best_since = 0;
  for (const auto& weak : state.connections) {
    auto c = weak.lock();
    if (!c) continue;
    Phase p = c->phase.load(std::memory_order_relaxed);
    if (p != Phase::Idle && p != Phase::Head) continue;
    std::int64_t since = c->since.load(std::memory_order_relaxed);
    bool better = !best || (p == Phase::Idle && best_phase == Phase::Head) || (p == best_phase && since < best_since);
    if (better) {
      best = std::move(c);
      best_phase = p;
      best_since = since;
    }
  }
  if (best && !best->phase.compare_exchange_strong(best_phase, Phase::Dropping)) best.reset();
  return best;
}

// On the victim's strand: closes it unless it has moved on meanwhile (a
// request came in), which takes it out of the Dropping phase.
boost::asio::awaitable<void> close_victim(std::shared_ptr<Connection> victim) {
  if (victim->phase.load(std::memory_order_relaxed) != Phase::Dropping) co_return;
  log_debug(LOG_TARGET, "closing the longest idle control connection to make room");
  boost::system::error_code ignored;
  victim->stream.socket().close(ignored);
}

// Makes room after running out of descriptors: closes one idle connection
// and waits until its descriptor is free. False when there is none.
boost::asio::awaitable<bool> make_room(std::shared_ptr<State> state) {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(state->mutex);
    victim = pick_victim(*state);
  }
  if (!victim) co_return false;
  auto ex = victim->stream.get_executor();
  auto closing = close_victim(std::move(victim));
  co_await run_on(ex, closing);
  co_return true;
}

boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  auto retry_delay = ACCEPT_RETRY_FIRST;
  unsigned failures = 0;  // accept failures since the last success
  for (;;) {
    if (state->stopped) co_return;
    asio::any_io_executor home = state->connection_executor ? state->connection_executor()
                                                            : asio::any_io_executor(asio::make_strand(state->executor));
    auto [ec, socket] = co_await state->acceptor.async_accept(home, use_tuple);
    if (ec) {
      if (state->stopped || ec == asio::error::operation_aborted) co_return;
      if (!transient_accept_error(ec)) throw error_from(ec);
      if (out_of_descriptors(ec)) {
        // Reported even when nobody is waiting to be accepted: make room
        // only for a connection that is there.
        auto [wec] = co_await state->acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
        if (state->stopped || wec == asio::error::operation_aborted) co_return;
        if (co_await make_room(state)) continue;
      }
      // Logged once a spell; the retries pause longer and longer.
      if (++failures == 1) {
        log_warn(LOG_TARGET, "accepting a control connection failed: {}", error_from(ec).text());
      } else {
        log_debug(LOG_TARGET, "accepting a control connection failed again ({} times): {}", failures,
                  error_from(ec).text());
      }
      asio::steady_timer timer(state->accept_strand, retry_delay);
      co_await timer.async_wait(use_tuple);
      retry_delay = std::min(retry_delay * 2, ACCEPT_RETRY_MAX);
      continue;
    }
    if (failures > 0) {
      log_info(LOG_TARGET, "accepting control connections again after {} failures", failures);
      failures = 0;
      retry_delay = ACCEPT_RETRY_FIRST;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(std::move(socket));
    std::shared_ptr<Connection> victim;
    bool refused = false;
    {
      std::lock_guard lock(state->mutex);
      std::erase_if(state->connections, [](const auto& w) { return w.expired(); });
      if (state->connections.size() >= state->limits.max_connections) {
        std::size_t open = 0;
        for (const auto& weak : state->connections) {
          auto c = weak.lock();
          if (c && c->phase.load(std::memory_order_relaxed) != Phase::Dropping) ++open;
        }
        if (open >= state->limits.max_connections) {
          victim = pick_victim(*state);
          refused = !victim;
        }
      }
      if (!refused) state->connections.push_back(conn);
    }
    if (refused) {
      log_debug(LOG_TARGET, "control connection refused: all {} connections are busy", state->limits.max_connections);
      conn->stream.socket().close(ignored);
      continue;
    }
    if (victim) {
      auto victim_ex = victim->stream.get_executor();
      state->tasks.spawn(victim_ex, close_victim(std::move(victim)));
    }
    auto ex = conn->stream.get_executor();
    state->tasks.spawn(ex, serve_connection(state, conn));
  }
}

}  // namespace

ControlServer::ControlServer(asio::any_io_executor executor, Router router, std::string token, ServerLimits limits) {
  if (limits.max_connections == 0) limits.max_connections = connection_limit_for(platform::descriptor_limit());
  state_ = std::make_shared<ServerState>(executor, std::move(router), std::move(token), limits);
}

ControlServer::~ControlServer() { stop(); }

std::uint16_t ControlServer::bind(std::uint16_t port) {
  auto& acc = state_->acceptor;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  tcp::acceptor fresh(state_->accept_strand);
  fresh.open(ep.protocol(), ec);
  if (!ec) fresh.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) fresh.bind(ep, ec);
  if (!ec) fresh.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw error_from(ec);
  auto local = fresh.local_endpoint(ec);
  if (ec) throw error_from(ec);
  acc = std::move(fresh);
  state_->port = local.port();
  return local.port();
}

std::uint16_t ControlServer::port() const noexcept { return state_->port; }

void ControlServer::spread_connections(std::function<asio::any_io_executor()> next) {
  // The accept loop runs on one of those executors too, so that a new
  // connection wakes no thread of the server's own executor on its way.
  if (next && !state_->acceptor.is_open()) {
    state_->accept_strand = asio::make_strand(next());
    state_->acceptor = tcp::acceptor(state_->accept_strand);
  }
  state_->connection_executor = std::move(next);
}

boost::asio::awaitable<void> ControlServer::serve() {
  if (!state_->acceptor.is_open()) fail("the control server is not bound");
  auto accepting = accept_loop(state_);
  co_await run_on(state_->accept_strand, accepting);
}

boost::asio::awaitable<void> ControlServer::close() {
  stop();
  auto state = state_;
  co_await state->tasks.join();
}

void ControlServer::stop() {
  auto state = state_;
  if (state->stopped.exchange(true)) return;
  asio::post(state->accept_strand, [state] {
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(state->mutex);
    for (auto& w : state->connections) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
    state->connections.clear();
  }
  for (auto& conn : open) {
    asio::post(conn->stream.get_executor(), [state, conn] {
      conn->stopping = true;
      boost::system::error_code ignored;
      Phase phase = conn->phase.load(std::memory_order_relaxed);
      if (phase == Phase::Upgraded && conn->ws) {
        state->tasks.spawn(conn->stream.get_executor(), close_for_stop(conn, conn->ws));
      } else if (phase == Phase::Upgraded) {
        // Closed outright: the upgrade is under way (it sees `stopping`),
        // and a closed socket fails every later operation too.
        conn->stream.socket().close(ignored);
      } else if (phase != Phase::Busy) {
        conn->stream.socket().cancel(ignored);
      }
    });
  }
}

}  // namespace tervik::control
