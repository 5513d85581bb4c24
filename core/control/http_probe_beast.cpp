#include "core/control/http_probe.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

namespace tervik::control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The reply of one request: its status and, for a redirect, where to.
struct HopResult {
  unsigned status = 0;
  std::string location;
};

template <class Stream>
boost::asio::awaitable<HopResult> exchange(Stream& stream, const HttpTarget& t) {
  http::request<http::empty_body> req{http::verb::get, t.target, 11};
  bool default_port = t.port == (t.tls ? 443 : 80);
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  req.set(http::field::host, default_port ? host : host + ":" + std::to_string(t.port));
  req.set(http::field::user_agent, "tervik");
  req.set(http::field::connection, "close");
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(HTTP_PROBE_HEADER_LIMIT);
  co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
  HopResult r;
  r.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::location); it != parser.get().end()) {
    r.location = std::string(it->value());
  }
  co_return r;
}

boost::asio::awaitable<HopResult> get_once(HttpTarget t, std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(t.host, std::to_string(t.port), asio::use_awaitable);
  if (!t.tls) {
    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    co_return co_await exchange(stream, t);
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(asio::ssl::verify_peer);
  ctx.set_verify_callback(asio::ssl::host_name_verification(t.host));
  beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
    throw beast::system_error(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  }
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return co_await exchange(stream, t);
}

// One request within `limit`; none when it fails or runs out of time.
std::optional<HopResult> request(const HttpTarget& t, std::chrono::milliseconds limit) {
  asio::io_context ioc;
  auto result = std::make_shared<std::optional<HopResult>>();
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::co_spawn(ioc, get_once(t, deadline), [result](std::exception_ptr e, HopResult r) {
    if (!e) *result = std::move(r);
  });
  // The time limit covers name resolution as well, which the stream's own
  // expiry does not.
  ioc.run_for(limit);
  return *result;
}

}  // namespace

bool http_get_succeeds(const std::string& url, std::chrono::milliseconds limit) {
  auto target = parse_http_url(url);
  for (int hop = 0; target && hop <= HTTP_PROBE_MAX_REDIRECTS; ++hop) {
    std::optional<HopResult> r;
    try {
      r = request(*target, limit);
    } catch (...) {
      return false;
    }
    if (!r) return false;
    if (r->status >= 200 && r->status <= 299) return true;
    bool redirect = r->status == 301 || r->status == 302 || r->status == 303 || r->status == 307 || r->status == 308;
    if (!redirect || r->location.empty()) return false;
    if (r->location.front() == '/' && (r->location.size() < 2 || r->location[1] != '/')) {
      target->target = r->location;  // same server, new path
    } else {
      target = parse_http_url(r->location);
    }
  }
  return false;
}

}  // namespace tervik::control
