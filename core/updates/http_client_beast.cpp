#include "core/updates/http_client.hpp"

#include <arpa/inet.h>

#include <limits>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "build_config.hpp"
#include "core/updates/verify.hpp"
#include "core/util/error.hpp"

namespace tervik::updates {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr const char* TIMEOUT_TEXT = "operation timed out";

constexpr const char* CUT_SHORT_TEXT = "the connection closed before the whole body arrived";

[[noreturn]] void throw_code(const error_code& ec) {
  if (ec == beast::error::timeout) throw Error(TIMEOUT_TEXT);
  if (ec == http::error::partial_message) throw Error(CUT_SHORT_TEXT);
  throw Error(ec.message());
}

// Runs the loop until `done`, or until `deadline`; then `cancel` is called,
// the loop runs until the operation has completed, and the request fails
// with `timeout_text`.
void run_until_done(asio::io_context& ioc, const bool& done, Clock::time_point deadline,
                    const std::function<void()>& cancel, const std::string& timeout_text = TIMEOUT_TEXT) {
  ioc.restart();
  while (!done) {
    if (ioc.run_one_until(deadline) == 0 && !done) {
      cancel();
      ioc.restart();
      while (!done && ioc.run_one() != 0) {
      }
      throw Error(timeout_text);
    }
  }
}

bool is_ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET6, host.c_str(), &a6) == 1 || ::inet_pton(AF_INET, host.c_str(), &a4) == 1;
}

std::string host_header(const UpdateUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  bool default_port = url.port == (url.tls ? 443 : 80);
  return default_port ? host : host + ":" + std::to_string(url.port);
}

// One request's connection, its reply parser and its private I/O loop.
template <class Stream>
class Exchange final : public HttpReply {
 public:
  // The loop must exist before the stream is made on it, and outlive it.
  Exchange(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<asio::ssl::context> ssl, Clock::time_point deadline,
           std::chrono::milliseconds progress_limit)
      : ioc_(std::move(ioc)),
        ssl_(std::move(ssl)),
        stream_(make_stream()),
        deadline_(deadline),
        progress_limit_(progress_limit) {
    parser_.header_limit(UPDATE_HEADER_LIMIT);
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Reads take as much as the buffer has room for (at most 64 KiB): without
    // room reserved they would stay at the few hundred bytes of the head.
    buffer_.reserve(UPDATE_READ_CHUNK);
  }

  void open(const UpdateUrl& url, const std::string& user_agent, Clock::time_point connect_deadline) {
    tcp::resolver resolver(*ioc_);
    tcp::resolver::results_type endpoints;
    bool done = false;
    error_code result;
    resolver.async_resolve(url.host, std::to_string(url.port), [&](error_code ec, tcp::resolver::results_type r) {
      result = ec;
      endpoints = std::move(r);
      done = true;
    });
    run_until_done(*ioc_, done, connect_deadline, [&] { resolver.cancel(); });
    if (result) throw_code(result);

    lowest().expires_at(connect_deadline);
    done = false;
    lowest().async_connect(endpoints, [&](error_code ec, const tcp::endpoint&) {
      result = ec;
      done = true;
    });
    run_until_done(*ioc_, done, connect_deadline, [&] { lowest().cancel(); });
    if (result) throw_code(result);

    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(stream_.native_handle(), url.host.c_str())) {
        throw_code(error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
      done = false;
      stream_.async_handshake(asio::ssl::stream_base::client, [&](error_code ec) {
        result = ec;
        done = true;
      });
      run_until_done(*ioc_, done, connect_deadline, [&] { lowest().cancel(); });
      if (result) throw_code(result);
    }

    http::request<http::empty_body> req{http::verb::get, url.target, 11};
    req.set(http::field::host, host_header(url));
    req.set(http::field::user_agent, user_agent);
    req.set(http::field::accept, "*/*");
    req.set(http::field::connection, "close");
    // From here on the loop's deadlines bound each step (wait_step).
    lowest().expires_never();
    done = false;
    http::async_write(stream_, req, [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    wait_step(done);
    if (result) throw_code(result);

    done = false;
    http::async_read_header(stream_, buffer_, parser_, [&](error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    wait_step(done);
    if (result) throw_code(result);
  }

  unsigned status() const override { return parser_.get().result_int(); }

  std::string reason() const {
    std::string text(parser_.get().reason());
    if (text.empty()) text = std::string(http::obsolete_reason(parser_.get().result()));
    return text;
  }

  std::string location() const {
    auto it = parser_.get().find(http::field::location);
    return it == parser_.get().end() ? std::string() : std::string(it->value());
  }

  std::optional<std::uint64_t> content_length() const override {
    auto n = parser_.content_length();
    if (!n) return std::nullopt;
    return static_cast<std::uint64_t>(*n);
  }

  std::size_t read_body(std::span<char> buffer) override {
    if (parser_.is_done() || buffer.empty()) return 0;
    auto& body = parser_.get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    // One read at a time, each within the progress limit, until some of the
    // body has come (a read may bring only the framing of a chunk).
    while (body.size == buffer.size() && !parser_.is_done()) {
      bool done = false;
      error_code result;
      http::async_read_some(stream_, buffer_, parser_, [&](error_code ec, std::size_t) {
        result = ec;
        done = true;
      });
      wait_step(done);
      if (result == http::error::need_buffer) break;
      if (result) throw_code(result);
    }
    return buffer.size() - body.size;
  }

 private:
  Stream make_stream() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      return Stream(*ioc_);
    } else {
      return Stream(*ioc_, *ssl_);
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Runs the loop until the operation under way is `done`: within the
  // progress limit from now, and within the request's whole limit.
  void wait_step(const bool& done) {
    auto step = Clock::now() + progress_limit_;
    bool stalls_first = step < deadline_;
    auto until = stalls_first ? step : deadline_;
    std::string text = stalls_first ? fmt::format("no data for {} s", progress_seconds()) : TIMEOUT_TEXT;
    run_until_done(
        *ioc_, done, until, [&] { lowest().cancel(); }, text);
  }

  std::string progress_seconds() const {
    auto ms = progress_limit_.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) : fmt::format("{:.1f}", static_cast<double>(ms) / 1000);
  }

  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<asio::ssl::context> ssl_;
  Stream stream_;
  Clock::time_point deadline_;
  std::chrono::milliseconds progress_limit_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
};

using PlainExchange = Exchange<beast::tcp_stream>;
using TlsExchange = Exchange<beast::ssl_stream<beast::tcp_stream>>;

std::unique_ptr<asio::ssl::context> tls_context(const std::string& host) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  ctx->set_verify_callback(asio::ssl::host_name_verification(host));
  return ctx;
}

// `path` without "." and ".." segments (RFC 3986, 5.2.4); a query stays as
// it is.
std::string remove_dot_segments(const std::string& target) {
  auto query_at = target.find('?');
  std::string path = target.substr(0, query_at);
  std::string query = query_at == std::string::npos ? "" : target.substr(query_at);
  std::vector<std::string> kept;
  std::size_t pos = 1;  // after the leading "/"
  bool trailing_slash = false;
  while (pos <= path.size()) {
    auto next = path.find('/', pos);
    std::string seg = path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    bool last = next == std::string::npos;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      trailing_slash = last;
    } else if (seg == ".") {
      trailing_slash = last;
    } else {
      kept.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    pos = next + 1;
  }
  std::string out;
  for (const auto& seg : kept) out += "/" + seg;
  if (trailing_slash || out.empty()) out += "/";
  return out + query;
}

// The absolute form of a redirect's Location relative to `base`.
std::string redirect_target(const UpdateUrl& base, const std::string& location) {
  auto scheme_end = location.find("://");
  if (scheme_end != std::string::npos && location.find_first_of("/?#") > scheme_end) return location;
  if (location.rfind("//", 0) == 0) return std::string(base.tls ? "https:" : "http:") + location;
  std::string origin = std::string(base.tls ? "https" : "http") + "://" + host_header(base);
  if (!location.empty() && location.front() == '/') return origin + remove_dot_segments(location);
  std::string dir = base.target.substr(0, base.target.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + remove_dot_segments(dir + location);
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

UpdateHttpClient new_update_http_client() {
  UpdateHttpClient client;
  client.user_agent = std::string("tervik/") + build::VERSION;
  return client;
}

std::unique_ptr<HttpReply> http_get(const UpdateHttpClient& client, const std::string& url_text) {
  const auto start = Clock::now();
  const auto deadline = start + client.total_limit;
  UpdateUrl url = parse_http_url(url_text);
  for (int hop = 0; hop <= UPDATE_MAX_REDIRECTS; ++hop) {
    auto connect_deadline = std::min(deadline, Clock::now() + client.connect_limit);
    auto ioc = std::make_unique<asio::io_context>(1);
    unsigned status = 0;
    std::string reason, location;
    std::unique_ptr<HttpReply> reply;
    if (url.tls) {
      auto exchange =
          std::make_unique<TlsExchange>(std::move(ioc), tls_context(url.host), deadline, client.progress_limit);
      exchange->open(url, client.user_agent, connect_deadline);
      status = exchange->status();
      reason = exchange->reason();
      location = exchange->location();
      reply = std::move(exchange);
    } else {
      auto exchange = std::make_unique<PlainExchange>(std::move(ioc), nullptr, deadline, client.progress_limit);
      exchange->open(url, client.user_agent, connect_deadline);
      status = exchange->status();
      reason = exchange->reason();
      location = exchange->location();
      reply = std::move(exchange);
    }
    if (is_redirect(status) && !location.empty()) {
      url = parse_http_url(redirect_target(url, location));
      continue;
    }
    if (status >= 400 && status <= 599) throw Error(fmt::format("HTTP status {} {}", status, reason));
    return reply;
  }
  throw Error("too many redirects");
}

}  // namespace tervik::updates
