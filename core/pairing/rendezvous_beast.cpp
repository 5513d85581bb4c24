// The mailbox client's WebSocket over Beast: ws on TCP, wss on OpenSSL.
#include <sodium.h>

#include <algorithm>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "core/control/http_probe.hpp"
#include "core/pairing/mailbox_socket.hpp"
#include "core/pairing/rendezvous.hpp"
#include "core/pairing/root_certificates.hpp"
#include "core/util/error.hpp"

using tervik::control::HttpTarget;
using tervik::control::parse_http_url;

namespace tervik::pairing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Time a read is given even when its deadline has passed, so that a message
// that is already waiting still wins.
constexpr std::chrono::milliseconds READ_GRACE{1};
// Limit on writing one message or the close message.
constexpr std::chrono::seconds WRITE_TIMEOUT{30};
// Limit on connecting, TLS and the upgrade of one dial. The caller gives up
// sooner; this ends a dial that it abandoned.
constexpr auto DIAL_TIMEOUT = RENDEZVOUS_CONNECT_TIMEOUT + std::chrono::seconds(5);

template <class Next>
class BeastMailboxSocket : public MailboxSocket {
 public:
  template <class... Args>
  explicit BeastMailboxSocket(std::shared_ptr<asio::ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(MAILBOX_MESSAGE_LIMIT);
  }

  websocket::stream<Next>& ws() { return ws_; }

  boost::asio::awaitable<MailboxEvent> read(std::chrono::steady_clock::time_point deadline) override {
    auto& low = beast::get_lowest_layer(ws_);
    low.expires_at(std::max(deadline, std::chrono::steady_clock::now() + READ_GRACE));
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
    (void)n;
    low.expires_never();
    MailboxEvent ev;
    if (!ec) {
      ev.kind = ws_.got_text() ? MailboxEvent::Kind::Text : MailboxEvent::Kind::Binary;
      ev.data = beast::buffers_to_string(buffer_.data());
    } else if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
      // A close message arrived; a failure of the teardown after it (the
      // other end already gone) does not hide it.
      ev.kind = MailboxEvent::Kind::Closed;
      ev.data = std::string(ws_.reason().reason.c_str());
    } else if (ec == beast::error::timeout ||
               (ec == asio::error::operation_aborted && std::chrono::steady_clock::now() >= deadline)) {
      // The stream's timer cancels the read when the deadline passes.
      ev.kind = MailboxEvent::Kind::TimedOut;
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      ev.kind = MailboxEvent::Kind::Ended;
    } else if (ec == asio::error::operation_aborted) {
      throw boost::system::system_error(ec);  // cancelled
    } else {
      ev.kind = MailboxEvent::Kind::Failed;
      ev.data = error_from(ec).text();
    }
    buffer_.clear();
    co_return ev;
  }

  boost::asio::awaitable<void> write_text(std::string data) override {
    auto& low = beast::get_lowest_layer(ws_);
    low.expires_after(WRITE_TIMEOUT);
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), use_tuple);
    (void)n;
    low.expires_never();
    if (ec) throw error_from(ec);
  }

  boost::asio::awaitable<void> send_close() override {
    if (!ws_.is_open()) co_return;
    // A close frame from a client: FIN and opcode 8, masked, no payload, then
    // the four mask bytes. Written straight onto the stream below, because
    // the WebSocket's own close would wait for the answering close.
    std::array<unsigned char, 6> frame{0x88, 0x80, 0, 0, 0, 0};
    randombytes_buf(frame.data() + 2, 4);
    auto& low = beast::get_lowest_layer(ws_);
    low.expires_after(WRITE_TIMEOUT);
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(frame), use_tuple);
    (void)ec;
    (void)n;
    low.expires_never();
  }

 private:
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
};

using PlainSocket = BeastMailboxSocket<beast::tcp_stream>;
// Asio's TLS stream, not Beast's ssl_stream: with Boost before 1.83 the
// WebSocket's teardown of the latter does not compile under clang 16 (its
// two async_teardown templates are taken for different ones).
using TlsSocket = BeastMailboxSocket<asio::ssl::stream<beast::tcp_stream>>;

// The handshake on an open stream: a refused upgrade gives its status.
template <class Socket>
boost::asio::awaitable<MailboxDial> upgrade(std::unique_ptr<Socket> socket, const HttpTarget& t) {
  auto& ws = socket->ws();
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  if (t.port != (t.tls ? 443 : 80)) host += ":" + std::to_string(t.port);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, host, t.target, use_tuple);
  beast::get_lowest_layer(ws).expires_never();
  MailboxDial dial;
  if (ec == websocket::error::upgrade_declined) {
    dial.refused_status = res.result_int();
    co_return dial;
  }
  if (ec) throw error_from(ec);
  dial.socket = std::move(socket);
  co_return dial;
}

}  // namespace

boost::asio::awaitable<MailboxDial> dial_mailbox(std::string url) {
  std::optional<HttpTarget> target;
  if (url.starts_with("ws://")) {
    target = parse_http_url("http://" + url.substr(5));
  } else if (url.starts_with("wss://")) {
    target = parse_http_url("https://" + url.substr(6));
  } else {
    throw Error("unsupported URL scheme (expected ws or wss)");
  }
  if (!target) throw Error("invalid URL");
  const HttpTarget& t = *target;

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  std::string service = std::to_string(t.port);
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, service, use_tuple);
  if (rec) throw error_from(rec);
  if (endpoints.empty()) fail("no address found for {}", t.host);

  if (!t.tls) {
    auto socket = std::make_unique<PlainSocket>(nullptr, ex);
    beast::get_lowest_layer(socket->ws()).expires_after(DIAL_TIMEOUT);
    auto [cec, ep] = co_await beast::get_lowest_layer(socket->ws()).async_connect(endpoints, use_tuple);
    (void)ep;
    if (cec) throw error_from(cec);
    co_return co_await upgrade(std::move(socket), t);
  }

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  trust_mailbox_roots(ctx->native_handle());
  ctx->set_verify_mode(asio::ssl::verify_peer);
  ctx->set_verify_callback(asio::ssl::host_name_verification(t.host));
  auto socket = std::make_unique<TlsSocket>(ctx, ex, *ctx);
  auto& tls = socket->ws().next_layer();
  boost::system::error_code not_ip;
  asio::ip::make_address(t.host, not_ip);
  // The server name goes out for host names only, never for an address.
  if (not_ip && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
    throw Error("could not set the TLS server name");
  }
  beast::get_lowest_layer(tls).expires_after(DIAL_TIMEOUT);
  auto [cec, ep] = co_await beast::get_lowest_layer(tls).async_connect(endpoints, use_tuple);
  (void)ep;
  if (cec) throw error_from(cec);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) throw error_from(hec);
  co_return co_await upgrade(std::move(socket), t);
}

}  // namespace tervik::pairing
