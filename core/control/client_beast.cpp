// The control client's HTTP requests and the WebSocket client on Boost.Beast.
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/control/beast_support.hpp"
#include "core/control/client.hpp"
#include "core/control/server.hpp"

namespace tervik::control {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using beast_support::use_tuple;
// What a reply's first read takes at most.
constexpr std::size_t REPLY_READ_SIZE = 16 * 1024;  // bytes
// Kept-alive connections held for reuse.
constexpr std::size_t IDLE_CONNECTION_LIMIT = 16;
// A kept-alive connection is reused only this soon after its last reply,
// well before the server's idle limit closes it: a request written into a
// connection that the server is closing would be lost, and it is never sent
// twice.
constexpr std::chrono::milliseconds REUSE_LIMIT = KEEP_ALIVE_IDLE_LIMIT / 2;  // ms

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

// Whether a request's failure on a connection that was made is its end by
// the other side before any reply came.
bool closed_unanswered(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// Whether a kept-alive connection still looks usable: nothing has arrived on
// it since its last reply (no end of stream, no reset, no stray bytes).
bool still_open(beast::tcp_stream& stream) {
  pollfd p{stream.socket().native_handle(), POLLIN, 0};
  int ready = ::poll(&p, 1, 0);
  return ready == 0;
}

}  // namespace

struct HttpPool {
  std::atomic<bool> refused_as_stopping{false};
  struct Kept {
    std::unique_ptr<beast::tcp_stream> stream;
    std::chrono::steady_clock::time_point since;  // when its last reply was read
  };
  std::mutex mutex;
  std::vector<Kept> idle;

  // A kept-alive connection that is recent and still open, if any; the
  // others are dropped.
  std::unique_ptr<beast::tcp_stream> take() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    while (!idle.empty()) {
      Kept kept = std::move(idle.back());
      idle.pop_back();
      if (now - kept.since < REUSE_LIMIT && still_open(*kept.stream)) return std::move(kept.stream);
    }
    return nullptr;
  }
  void give_back(std::unique_ptr<beast::tcp_stream> s) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    if (idle.size() < IDLE_CONNECTION_LIMIT) idle.push_back(Kept{std::move(s), now});
  }
};

ControlClient::ControlClient(ControlInfo info) : info_(std::move(info)), http_(std::make_shared<HttpPool>()) {}

bool ControlClient::refused_as_stopping() const noexcept { return http_->refused_as_stopping.load(); }

namespace {

struct Attempt {
  // Failed before a byte of the request was written: the server cannot have
  // seen it, so it may go again on a fresh connection. Once any byte is out
  // the request is never repeated: the server may have acted on it.
  bool nothing_written = false;
  boost::system::error_code ec;
  http::response<http::string_body> res;
};

boost::asio::awaitable<Attempt> try_request(beast::tcp_stream& stream, const http::request<http::string_body>& req) {
  Attempt a;
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  if (wec) {
    a.ec = wec;
    a.nothing_written = wn == 0;
    co_return a;
  }
  beast::flat_buffer buffer;
  buffer.reserve(REPLY_READ_SIZE);  // a status reply in one read
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
  (void)rn;
  if (rec) {
    a.ec = rec;
    co_return a;
  }
  a.res = parser.release();
  co_return a;
}

}  // namespace

boost::asio::awaitable<Reply> ControlClient::send(std::string method, std::string path,
                                                  std::optional<std::string> json_body) const {
  auto url = redact_token(control_url(path));
  auto fail_sending = [&](const Error& cause) {
    return cause.context(fmt::format("error sending request for url ({})", url));
  };
  http::request<http::string_body> req;
  auto verb = http::string_to_verb(method);
  if (verb == http::verb::unknown)
    req.method_string(method);
  else
    req.method(verb);
  if (!path.starts_with("/")) throw fail_sending(Error("relative URL without a base"));
  req.target(path);
  req.version(11);
  req.set(http::field::host, fmt::format("127.0.0.1:{}", info_.port));
  req.set(http::field::accept, "*/*");
  req.set(http::field::authorization, "Bearer " + info_.token);
  if (json_body) {
    req.set(http::field::content_type, JSON_CONTENT_TYPE);
    req.body() = std::move(*json_body);
  }
  req.keep_alive(true);
  req.prepare_payload();

  auto ex = co_await asio::this_coro::executor;
  Attempt attempt;
  std::unique_ptr<beast::tcp_stream> stream = http_->take();
  if (stream) {
    attempt = co_await try_request(*stream, req);
    // A reused connection that failed before the request went out: once
    // more on a fresh one.
    if (attempt.ec && attempt.nothing_written) stream.reset();
  }
  if (!stream) {
    stream = std::make_unique<beast::tcp_stream>(ex);
    auto [cec] = co_await stream->async_connect(loopback(info_.port), use_tuple);
    if (cec) throw fail_sending(error_from(cec).context("connecting to the daemon"));
    boost::system::error_code ignored;
    stream->socket().set_option(tcp::no_delay(true), ignored);
    attempt = co_await try_request(*stream, req);
  }
  if (attempt.ec) {
    if (closed_unanswered(attempt.ec)) throw ConnectionClosedUnanswered(fail_sending(error_from(attempt.ec)).chain());
    throw fail_sending(error_from(attempt.ec));
  }

  const auto& res = attempt.res;
  if (res.keep_alive()) {
    http_->give_back(std::move(stream));
  }
  unsigned status = res.result_int();
  if (status == STOPPING_STATUS) http_->refused_as_stopping = true;
  if (status < 200 || status > 299) throw Error(reply_failure_text(res.body()));
  co_return Reply{status, res.body()};
}

// ---- WebSocket client ----

namespace {

// The connecting side: the stream owns its tcp_stream.
using ClientWebSocket = beast_support::BeastWebSocket<beast::tcp_stream>;

}  // namespace

boost::asio::awaitable<std::unique_ptr<WebSocket>> connect_websocket(std::uint16_t port, std::string target,
                                                                     std::string token) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_unique<ClientWebSocket>(ex);
  auto& stream = ws->stream();
  auto [cec] = co_await beast::get_lowest_layer(stream).async_connect(loopback(port), use_tuple);
  if (cec) throw Error(fmt::format("IO error: {}", error_from(cec).text()));
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).socket().set_option(tcp::no_delay(true), ignored);
  std::string auth = token.empty() ? std::string() : "Bearer " + std::string(token);
  stream.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    if (!auth.empty()) req.set(http::field::authorization, auth);
  }));
  websocket::response_type res;
  auto [hec] = co_await stream.async_handshake(res, fmt::format("127.0.0.1:{}", port), target, use_tuple);
  if (hec == websocket::error::upgrade_declined) {
    // The daemon says why it refused (an unknown session, a machine it
    // cannot attach to); without that the user sees only the status line.
    std::string refusal = fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason()));
    if (!res.body().empty()) refusal += ": " + reply_failure_text(res.body());
    throw Error(std::move(refusal));
  }
  if (hec) throw Error(fmt::format("IO error: {}", error_from(hec).text()));
  ws->set_limits(WEBSOCKET_CLIENT_CLOSE_LIMIT, std::chrono::milliseconds(0));
  co_return ws;
}

}  // namespace tervik::control
