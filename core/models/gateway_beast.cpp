// The models gateway's HTTP: its server, the forwarding of requests to
// backends and the listings of their models, on Boost.Beast.
//
// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/models/gateway.hpp"
#include "core/platform/descriptors.hpp"
#include "core/util/error.hpp"
#include "core/util/json.hpp"
#include "core/util/log.hpp"
#include "core/util/run_on.hpp"
#include "core/util/signal.hpp"
#include "core/util/task_scope.hpp"
#include "core/util/timeout.hpp"

namespace tervik::models {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::models::gateway";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Refusals answered at once beside the connections held; past them a
// newcomer is closed without a word.
constexpr std::size_t REFUSALS_AT_ONCE = 16;
// After a reply that leaves part of a request unread, how long and how much
// the gateway goes on reading (and dropping) before it closes, so that the
// client reads the reply instead of a connection reset.
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_LIMIT = 8 * 1024 * 1024;  // bytes

using StringRequest = http::request<http::string_body>;

// A ByteStream as a Beast stream: each read and write runs the stream's own
// coroutine. Cancellation of an operation reaches that coroutine. The
// stream's failures keep their own text in `failure`; Beast sees io_error.
class StreamAdapter {
 public:
  using executor_type = asio::any_io_executor;

  StreamAdapter(ByteStream& stream, executor_type ex) : stream_(stream), ex_(std::move(ex)) {}
  executor_type get_executor() const noexcept { return ex_; }

  // The failure behind the last error code, with its text.
  Error describe(const error_code& ec) const {
    if (failure_ && ec == boost::system::errc::io_error) return *failure_;
    return error_from(ec);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    asio::mutable_buffer b = beast::buffers_front(buffers);
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buffer) {
          auto op = [this, buffer]() -> boost::asio::awaitable<std::size_t> {
            co_return co_await stream_.read(
                std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer.data()), buffer.size()));
          };
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto done = [this, buffer, h = std::move(handler)](std::exception_ptr e, std::size_t n) mutable {
            error_code ec;
            if (e) {
              ec = note(e);
            } else if (n == 0 && buffer.size() != 0) {
              ec = asio::error::eof;
            }
            std::move(h)(ec, n);
          };
          // The caller's cancellation reaches the stream's own operation.
          asio::co_spawn(ex_, std::move(op), asio::bind_cancellation_slot(slot, std::move(done)));
        },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    asio::const_buffer b = beast::buffers_front(buffers);
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buffer) {
          auto op = [this, buffer]() -> boost::asio::awaitable<std::size_t> {
            co_return co_await stream_.write(
                std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer.data()), buffer.size()));
          };
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto done = [this, h = std::move(handler)](std::exception_ptr e, std::size_t n) mutable {
            error_code ec;
            if (e) ec = note(e);
            std::move(h)(ec, n);
          };
          asio::co_spawn(ex_, std::move(op), asio::bind_cancellation_slot(slot, std::move(done)));
        },
        token, b);
  }

 private:
  error_code note(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
      if (s.code() == asio::error::operation_aborted) return s.code();
      failure_ = error_from(s.code());
    } catch (const std::exception&) {
      failure_ = current_error();
    }
    return make_error_code(boost::system::errc::io_error);
  }

  ByteStream& stream_;
  executor_type ex_;
  std::optional<Error> failure_;
};

Error describe(tcp::socket&, const error_code& ec) { return error_from(ec); }
Error describe(StreamAdapter& s, const error_code& ec) { return s.describe(ec); }

// Runs `fn` (a coroutine that never throws) with the stream directly for a
// TCP connection, else through the adapter.
template <class Fn>
boost::asio::awaitable<void> with_beast_stream(ByteStream& stream, Fn& fn) {
  if (tcp::socket* socket = stream.tcp_socket()) {
    co_await fn(*socket);
  } else {
    StreamAdapter adapter(stream, co_await asio::this_coro::executor);
    co_await fn(adapter);
  }
}

// Runs `op()` (a coroutine that never throws) until `deadline`; whether it
// finished in time. (`op` by reference: g++ 12 destroys by-value arguments of
// a coroutine called inside a co_await twice.)
template <class Op>
boost::asio::awaitable<bool> within(Op& op, std::chrono::steady_clock::time_point deadline) {
  auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto running = op();
  co_return co_await with_timeout(running, left);
}

// ---- listings ----

// One GET of `target` over a stream from `connect`: the head within
// `head_limit` of the start, the whole body within `body_limit` after it
// (and never after `end`).
boost::asio::awaitable<LocalReply> get_over(const std::function<boost::asio::awaitable<ByteStreamPtr>()>& connect,
                                            const std::string& target, std::chrono::steady_clock::duration head_limit,
                                            std::chrono::steady_clock::duration body_limit,
                                            std::chrono::steady_clock::time_point end) {
  ByteStreamPtr stream;
  std::optional<Error> failure;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(BACKEND_LISTING_LIMIT);

  auto head = [&]() -> boost::asio::awaitable<void> {
    try {
      stream = co_await connect();
      auto exchange = [&](auto& s) -> boost::asio::awaitable<void> {
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "127.0.0.1");
        auto [wec, wn] = co_await http::async_write(s, req, use_tuple);
        if (wec) throw describe(s, wec);
        auto [rec, rn] = co_await http::async_read_header(s, buffer, parser, use_tuple);
        if (rec) throw describe(s, rec);
      };
      co_await with_beast_stream(*stream, exchange);
    } catch (const std::exception&) {
      failure = current_error();
    }
  };
  auto head_deadline = std::min(end, std::chrono::steady_clock::now() + head_limit);
  if (!co_await within(head, head_deadline)) throw Error("deadline has elapsed");
  if (failure) failure->raise();

  auto body = [&]() -> boost::asio::awaitable<void> {
    try {
      auto read = [&](auto& s) -> boost::asio::awaitable<void> {
        auto [ec, n] = co_await http::async_read(s, buffer, parser, use_tuple);
        if (ec) throw describe(s, ec);
      };
      co_await with_beast_stream(*stream, read);
    } catch (const std::exception&) {
      failure = current_error();
    }
  };
  auto body_deadline = std::min(end, std::chrono::steady_clock::now() + body_limit);
  if (!co_await within(body, body_deadline)) throw Error("deadline has elapsed");
  if (failure) failure->raise();
  co_return LocalReply{parser.get().result_int(), std::move(parser.get().body())};
}

std::string status_text(unsigned status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// ---- the server ----

std::optional<std::string_view> header_of(const StringRequest& req, http::field field) {
  auto it = req.find(field);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// The path of a request target, also of an absolute one.
std::string_view path_of(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

// The target sent to a backend: path and query, "/" when there is none.
std::string forward_target(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.empty() && target.front() != '/') {
    auto slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return "/" + std::string(target.substr(0, target.find('#')));
  return std::string(target.substr(0, target.find('#')));
}

// The request to send to a backend, built from the client's.
StringRequest forwarded_request(const StringRequest& in, std::string body) {
  StringRequest out;
  out.version(11);
  if (in.method() == http::verb::unknown) {
    out.method_string(in.method_string());
  } else {
    out.method(in.method());
  }
  out.target(forward_target(std::string_view(in.target().data(), in.target().size())));
  for (const auto& field : in) {
    auto name = field.name_string();
    if (beast::iequals(name, "host") || beast::iequals(name, "connection") || beast::iequals(name, "content-length") ||
        beast::iequals(name, "transfer-encoding")) {
      continue;
    }
    out.insert(name, field.value());
  }
  out.insert(http::field::host, "127.0.0.1");
  out.insert(http::field::content_length, std::to_string(body.size()));
  out.body() = std::move(body);
  return out;
}

struct Client {
  explicit Client(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

template <class Message>
boost::asio::awaitable<bool> write_to_client(Client& client, Message& message) {
  client.stream.expires_after(GATEWAY_REQUEST_TIMEOUT);
  auto [ec, n] = co_await http::async_write(client.stream, message, use_tuple);
  client.stream.expires_never();
  co_return !ec;
}

// One reply of the gateway's own; whether the connection may go on.
boost::asio::awaitable<bool> reply(Client& client, unsigned status, std::string body, std::string_view content_type,
                                   bool keep_alive, bool head_request = false) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  bool ok;
  if (head_request) {
    http::response_serializer<http::string_body> sr{res};
    client.stream.expires_after(GATEWAY_REQUEST_TIMEOUT);
    auto [ec, n] = co_await http::async_write_header(client.stream, sr, use_tuple);
    client.stream.expires_never();
    ok = !ec;
  } else {
    ok = co_await write_to_client(client, res);
  }
  co_return ok&& keep_alive;
}

boost::asio::awaitable<bool> reply_error(Client& client, unsigned status, std::string_view message, bool keep_alive) {
  co_return co_await reply(client, status, gateway_error_body(message), "application/json", keep_alive);
}

// Passes the backend's reply to the client as it arrives. Before the reply
// head a failure is answered 502; after it the connection is closed.
template <class Stream>
boost::asio::awaitable<bool> relay(Stream& backend, Client& client, StringRequest& request, const std::string& label,
                                   bool head_request, bool keep_alive) {
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::buffer_body>> parser;
  {
    auto [ec, n] = co_await http::async_write(backend, request, use_tuple);
    if (ec) co_return co_await reply_error(client, 502, describe(backend, ec).text(), keep_alive);
  }
  for (;;) {
    parser.emplace();
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head_request) parser->skip(true);
    auto [ec, n] = co_await http::async_read_header(backend, buffer, *parser, use_tuple);
    if (ec) co_return co_await reply_error(client, 502, describe(backend, ec).text(), keep_alive);
    unsigned status = parser->get().result_int();
    // Interim replies (100 Continue) are the backend's and the gateway's own business.
    if (status < 100 || status >= 200 || status == 101) break;
  }

  auto& res = parser->get();
  res.set(BACKEND_HEADER, backend_header_value(label));
  bool keep = keep_alive && !res.need_eof();
  http::response_serializer<http::buffer_body> sr{res};
  // The head goes out on its own when no body bytes are at hand, so that the
  // client of a stream sees it before the first event.
  auto send_head = [&]() -> boost::asio::awaitable<bool> {
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = !parser->is_done();
    client.stream.expires_after(GATEWAY_REQUEST_TIMEOUT);
    auto [ec, n] = co_await http::async_write_header(client.stream, sr, use_tuple);
    client.stream.expires_never();
    co_return !ec;
  };
  if (head_request || buffer.size() == 0) {
    if (!co_await send_head()) co_return false;
    if (head_request) co_return keep;
  }

  std::vector<char> chunk(GATEWAY_RELAY_BUFFER);
  while (!sr.is_done()) {
    if (!parser->is_done()) {
      res.body().data = chunk.data();
      res.body().size = chunk.size();
      auto [ec, n] = co_await http::async_read_some(backend, buffer, *parser, use_tuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;  // the reply breaks off
      std::size_t got = chunk.size() - res.body().size;
      if (got == 0 && !parser->is_done()) {
        if (!sr.is_header_done() && !co_await send_head()) co_return false;
        continue;
      }
      res.body().data = got ? chunk.data() : nullptr;
      res.body().size = got;
      res.body().more = !parser->is_done();
    } else {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
    }
    client.stream.expires_after(GATEWAY_REQUEST_TIMEOUT);
    auto [ec, n] = co_await http::async_write(client.stream, sr, use_tuple);
    client.stream.expires_never();
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
  }
  co_return keep;
}

// Forwards `request` to `backend` and relays its reply; whether the client
// connection may carry another request.
boost::asio::awaitable<bool> forward(Client& client, ModelGatewayState& state, const Backend& backend,
                                     StringRequest& request, bool head_request, bool keep_alive) {
  std::string label = backend_label(backend);
  ByteStreamPtr stream;
  std::optional<Error> failure;
  try {
    stream = co_await state.connector->connect_backend(backend);
  } catch (const std::exception&) {
    failure = current_error();
  }
  if (failure) co_return co_await reply_error(client, 502, failure->text(), keep_alive);
  bool keep = false;
  auto run = [&](auto& s) -> boost::asio::awaitable<void> {
    keep = co_await relay(s, client, request, label, head_request, keep_alive);
  };
  try {
    co_await with_beast_stream(*stream, run);
  } catch (const std::exception& e) {
    // Cancelled (the client went away) or out of memory: the reply ends here.
    log_debug(LOG_TARGET, "forwarding to {}: {}", label, e.what());
    keep = false;
  }
  co_return keep;
}

// Completes when the client has gone (end of input or a reset) while its
// reply is under way. Bytes of a next request end the watch without a
// verdict: it then waits until it is cancelled.
boost::asio::awaitable<void> client_gone(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) co_return;
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    if (n > 0) {
      Signal never(co_await asio::this_coro::executor);
      try {
        co_await never.wait();
      } catch (const std::exception&) {
        // Cancelled: the reply has ended.
      }
      co_return;
    }
  }
}

bool expects_continue(const StringRequest& req) {
  auto expect = header_of(req, http::field::expect);
  return expect && beast::iequals(*expect, "100-continue") && req.version() >= 11;
}

boost::asio::awaitable<bool> proxy_model_request(Client& client, http::request_parser<http::string_body>& parser,
                                                 ModelGatewayState& state, bool keep_alive) {
  if (!parser.is_done() && expects_continue(parser.get())) {
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    client.stream.expires_after(GATEWAY_REQUEST_TIMEOUT);
    auto [ec, n] = co_await asio::async_write(client.stream, asio::buffer(CONTINUE), use_tuple);
    if (ec) co_return false;
  }
  // The limit applies from here on (a declared length is checked here, a
  // chunked body while it is read), so that the head itself always reads.
  error_code ec;
  if (auto length = parser.content_length(); length && *length > GATEWAY_BODY_LIMIT) {
    ec = http::error::body_limit;
  } else {
    parser.body_limit(GATEWAY_BODY_LIMIT);
    client.stream.expires_after(GATEWAY_REQUEST_TIMEOUT);
    std::size_t n;
    std::tie(ec, n) = co_await http::async_read(client.stream, client.buffer, parser, use_tuple);
    client.stream.expires_never();
  }
  if (ec) {
    std::string why = ec == http::error::body_limit ? std::string("length limit exceeded") : error_from(ec).text();
    co_await reply_error(client, 502, "reading request: " + why, false);
    co_return false;
  }

  StringRequest& req = parser.get();
  std::optional<json::Value> body;
  try {
    body = json::from_json<json::Value>(req.body());
  } catch (const std::exception&) {
  }
  std::optional<std::string> model = body ? requested_model(*body) : std::nullopt;
  if (!model) co_return co_await reply_error(client, 400, MODEL_FIELD_MISSING, keep_alive);

  std::vector<ModelRoute> routes = co_await gather_model_routes(state);
  const ModelRoute* route = choose_route(routes, *model);
  if (!route) {
    co_return co_await reply_error(client, 404, fmt::format("no machine in the circle serves model '{}'", *model),
                                   keep_alive);
  }
  std::string sent = route->alias == *model ? rewrite_model(std::move(*body), route->id) : std::move(req.body());
  StringRequest forwarded = forwarded_request(req, std::move(sent));
  Backend backend = route->backend;
  bool head_request = req.method() == http::verb::head;

  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (forward(client, state, backend, forwarded, head_request, keep_alive) ||
                           client_gone(client.stream.socket()));
  if (outcome.index() == 1) co_return false;
  co_return std::get<0>(outcome);
}

// One request on the connection; whether the connection may go on.
boost::asio::awaitable<bool> handle_request(Client& client, http::request_parser<http::string_body>& parser,
                                            ModelGatewayState& state) {
  StringRequest& req = parser.get();
  bool keep_alive = req.keep_alive();
  // A reply that leaves a body unread ends the connection.
  auto keep_unless_unread = [&] { return keep_alive && parser.is_done(); };
  if (!host_allowed(header_of(req, http::field::host))) {
    co_return co_await reply_error(client, 403, HOST_REFUSAL, keep_unless_unread());
  }
  if (!origin_allowed(header_of(req, http::field::origin))) {
    co_return co_await reply_error(client, 403, ORIGIN_REFUSAL, keep_unless_unread());
  }
  if (path_of(std::string_view(req.target().data(), req.target().size())) == "/v1/models") {
    if (req.method() == http::verb::get || req.method() == http::verb::head) {
      std::vector<ModelRoute> routes = co_await gather_model_routes(state);
      co_return co_await reply(client, 200, gateway_model_list(routes), "application/json", keep_unless_unread(),
                               req.method() == http::verb::head);
    }
    http::response<http::empty_body> res{http::status::method_not_allowed, 11};
    res.set(http::field::allow, "GET,HEAD");
    res.keep_alive(keep_unless_unread());
    res.prepare_payload();
    bool ok = co_await write_to_client(client, res);
    co_return ok&& keep_unless_unread();
  }
  co_return co_await proxy_model_request(client, parser, state, keep_alive);
}

// Reads and drops what the client still sends, for a little while, so that
// closing does not reset the connection before the reply is read.
boost::asio::awaitable<void> linger(Client& client) {
  error_code ec;
  client.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  client.stream.expires_after(LINGER_TIME);
  std::vector<char> sink(16 * 1024);
  std::size_t dropped = 0;
  while (dropped < LINGER_LIMIT) {
    auto [rec, n] = co_await client.stream.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
    dropped += n;
  }
  client.stream.socket().close(ec);
}

boost::asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ModelGatewayState> state,
                                              std::chrono::milliseconds head_timeout) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  Client client(std::move(socket));
  for (bool first = true;; first = false) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(GATEWAY_HEADER_LIMIT);
    parser.body_limit(boost::none);
    // A new connection gets a short while for its first head, so that idle
    // connections cannot pile up; a kept-alive one waits longer.
    if (first) {
      client.stream.expires_after(head_timeout);
    } else {
      client.stream.expires_after(GATEWAY_REQUEST_TIMEOUT);
    }
    auto [ec, n] = co_await http::async_read_header(client.stream, client.buffer, parser, use_tuple);
    client.stream.expires_never();
    if (ec) break;
    bool keep = false;
    try {
      keep = co_await handle_request(client, parser, *state);
    } catch (const std::exception& e) {
      log_debug(LOG_TARGET, "gateway request failed: {}", e.what());
    }
    if (!keep) {
      co_await linger(client);
      co_return;
    }
  }
  client.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Answers a client past the connection cap and closes it.
boost::asio::awaitable<void> refuse_connection(tcp::socket socket) {
  Client client(std::move(socket));
  co_await reply_error(client, 503, GATEWAY_BUSY, false);
  co_await linger(client);
}

// The gateway's count of the connections it holds and of the refusals
// under way; each connection takes a place for as long as it runs.
struct Admission {
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> refusing{0};
};

struct Place {
  explicit Place(std::shared_ptr<Admission> a) : admission(std::move(a)) {}
  ~Place() { admission->open.fetch_sub(1); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  std::shared_ptr<Admission> admission;
};

boost::asio::awaitable<void> counted_connection(tcp::socket socket, std::shared_ptr<ModelGatewayState> state,
                                                std::shared_ptr<Admission> admission,
                                                std::chrono::milliseconds head_timeout) {
  Place place(std::move(admission));
  co_await serve_connection(std::move(socket), std::move(state), head_timeout);
}

boost::asio::awaitable<void> counted_refusal(tcp::socket socket, std::shared_ptr<Admission> admission) {
  struct Done {
    std::shared_ptr<Admission> a;
    ~Done() { a->refusing.fetch_sub(1); }
  } done{std::move(admission)};
  co_await refuse_connection(std::move(socket));
}

bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE ||
         ec == asio::error::connection_reset;
}

}  // namespace

boost::asio::awaitable<std::vector<std::string>> list_backend_models(BackendConnector& connector,
                                                                     const Backend& backend) {
  std::function<boost::asio::awaitable<ByteStreamPtr>()> connect = [&connector, &backend] {
    return connector.connect_backend(backend);
  };
  LocalReply r = co_await get_over(connect, "/v1/models", BACKEND_LISTING_TIMEOUT, BACKEND_LISTING_BODY_TIMEOUT,
                                   std::chrono::steady_clock::time_point::max());
  if (r.status < 200 || r.status > 299) throw Error("HTTP " + status_text(r.status));
  json::Value listing = json::from_json<json::Value>(r.body);
  co_return listing_model_ids(listing);
}

boost::asio::awaitable<LocalReply> local_http_get(std::uint16_t port, std::string target,
                                                  std::chrono::milliseconds limit) {
  std::function<boost::asio::awaitable<ByteStreamPtr>()> connect = [port] { return connect_local(port); };
  auto end = std::chrono::steady_clock::now() + limit;
  co_return co_await get_over(connect, target, limit, limit, end);
}

tcp::acceptor bind_model_gateway(asio::any_io_executor executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw error_from(ec);
  return acceptor;
}

// The connections run in a task scope, made with the first one (the
// executors are the gateway's own threads).
struct GatewayConnections::Impl {
  mutable std::mutex mutex;
  bool closed = false;
  std::optional<TaskScope> scope;
};

GatewayConnections::GatewayConnections() : impl_(std::make_shared<Impl>()) {}
GatewayConnections::~GatewayConnections() = default;

void GatewayConnections::spawn(asio::any_io_executor executor, boost::asio::awaitable<void> connection) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed) return;
  if (!impl_->scope) impl_->scope.emplace(executor);
  impl_->scope->spawn(executor, std::move(connection));
}

void GatewayConnections::cancel_all() {
  std::lock_guard lock(impl_->mutex);
  impl_->closed = true;
  // Each connection's cancellation is emitted on its own thread.
  if (impl_->scope) impl_->scope->cancel();
}

boost::asio::awaitable<void> GatewayConnections::join() {
  TaskScope* scope = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->scope) scope = &*impl_->scope;
  }
  if (scope) co_await scope->join();
}

std::size_t GatewayConnections::size() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->scope ? impl_->scope->running() : 0;
}

std::size_t gateway_connection_limit_for(std::uint64_t descriptors) noexcept {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(descriptors / 4, GATEWAY_CONNECTION_FLOOR, GATEWAY_CONNECTION_LIMIT));
}

boost::asio::awaitable<void> run_model_gateway(tcp::acceptor& listener, std::shared_ptr<ModelGatewayState> state,
                                               ConnectionPlacer place, GatewayConnections* connections,
                                               GatewayLimits limits) {
  auto ex = listener.get_executor();
  if (!place) place = [ex] { return asio::any_io_executor(asio::make_strand(ex)); };
  if (limits.max_connections == 0) {
    limits.max_connections = gateway_connection_limit_for(platform::descriptor_limit());
  }
  auto admission = std::make_shared<Admission>();
  auto retry_delay = GATEWAY_ACCEPT_RETRY_FIRST;
  unsigned failures = 0;  // accept failures since the last success
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(place(), use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (!transient_accept_error(ec)) throw error_from(ec);
      // Logged once a spell; the retries pause longer and longer.
      if (++failures == 1) {
        log_warn(LOG_TARGET, "accepting a gateway connection failed: {}", error_from(ec).text());
      } else {
        log_debug(LOG_TARGET, "accepting a gateway connection failed again ({} times)", failures);
      }
      asio::steady_timer pause(co_await asio::this_coro::executor, retry_delay);
      co_await pause.async_wait(use_tuple);
      retry_delay = std::min(retry_delay * 2, GATEWAY_ACCEPT_RETRY_MAX);
      continue;
    }
    if (failures > 0) {
      log_info(LOG_TARGET, "accepting gateway connections again after {} failures", failures);
      failures = 0;
      retry_delay = GATEWAY_ACCEPT_RETRY_FIRST;
    }
    auto where = socket.get_executor();
    if (admission->open.load() >= limits.max_connections) {
      if (admission->refusing.load() >= REFUSALS_AT_ONCE) {
        error_code ignored;
        socket.close(ignored);
        continue;
      }
      admission->refusing.fetch_add(1);
      log_debug(LOG_TARGET, "gateway connection refused: all {} places are taken", limits.max_connections);
      asio::co_spawn(where, counted_refusal(std::move(socket), admission), asio::detached);
      continue;
    }
    admission->open.fetch_add(1);
    if (connections) {
      connections->spawn(where, counted_connection(std::move(socket), state, admission, limits.head_timeout));
    } else {
      asio::co_spawn(where, counted_connection(std::move(socket), state, admission, limits.head_timeout),
                     asio::detached);
    }
  }
}

struct GatewayThreads::Impl {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::atomic<unsigned> next{0};
};

GatewayThreads::GatewayThreads(unsigned count) : impl_(std::make_unique<Impl>()) {
  count = std::max(count, 1u);
  for (unsigned i = 0; i < count; ++i) {
    impl_->contexts.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
  }
  for (auto& context : impl_->contexts) {
    impl_->threads.emplace_back([c = context.get()] { c->run(); });
  }
}

GatewayThreads::~GatewayThreads() {
  for (auto& context : impl_->contexts) context->stop();
  for (auto& thread : impl_->threads) thread.join();
}

asio::any_io_executor GatewayThreads::executor(unsigned i) const { return impl_->contexts.at(i)->get_executor(); }

asio::any_io_executor GatewayThreads::next() {
  return executor(impl_->next.fetch_add(1) % static_cast<unsigned>(impl_->contexts.size()));
}

boost::asio::awaitable<void> serve_model_gateway(std::shared_ptr<ModelGatewayState> state, std::uint16_t port) {
  // Both outlive the accept loop and go here, on the caller's thread, never
  // on a gateway thread (whose join would then wait for itself).
  auto threads = std::make_unique<GatewayThreads>();
  auto listener = std::make_unique<tcp::acceptor>(bind_model_gateway(threads->executor(0), port));
  log_info(LOG_TARGET, "model gateway on http://127.0.0.1:{}/v1", listener->local_endpoint().port());
  GatewayConnections connections;
  GatewayThreads* pool = threads.get();
  tcp::acceptor* acceptor = listener.get();
  auto accept = [pool, acceptor, state, &connections]() -> boost::asio::awaitable<void> {
    co_await run_model_gateway(
        *acceptor, state, [pool] { return pool->next(); }, &connections);
  };
  std::exception_ptr failure;
  try {
    auto accepting = accept();
    co_await run_on(threads->executor(0), accepting);
  } catch (...) {
    failure = std::current_exception();
  }
  listener.reset();

  // The connections under way end before their threads do: one of them may
  // wait on a tunnel, whose completion would otherwise reach an I/O context
  // that is gone.
  connections.cancel_all();
  co_await asio::this_coro::reset_cancellation_state();
  auto ended = connections.join();
  co_await with_timeout(ended, GATEWAY_STOP_LIMIT);
  if (std::size_t left = connections.size(); left != 0) {
    log_warn(LOG_TARGET, "{} gateway connection(s) did not end at the stop; leaving them to the process's end", left);
    // Deliberately kept: their threads run until the process ends.
    static_cast<void>(threads.release());
  } else {
    threads.reset();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tervik::models
