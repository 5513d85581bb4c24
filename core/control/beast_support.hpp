// What the control API's two Beast units share: the completion token, the
// mapping of Boost error codes to Error, and the WebSocket wrapper.
//
// Private to core/control/*_beast.cpp: it pulls in Beast, which the rest of
// the tree never includes.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/control/frame_limit.hpp"
#include "core/control/websocket.hpp"
#include "core/util/error.hpp"

namespace tervik::control::beast_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A stream layer under a WebSocket that refuses incoming frames over
// WEBSOCKET_FRAME_LIMIT: every byte read passes through a FrameScanner, and
// a read that brings in the header of a larger frame fails with
// message_too_big. Writes pass through unchanged.
template <class Next>
class FrameLimitedStream {
 public:
  using next_layer_type = std::remove_reference_t<Next>;
  using executor_type = typename next_layer_type::executor_type;

  template <class Arg>
  explicit FrameLimitedStream(Arg&& next) : next_(std::forward<Arg>(next)) {}

  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  // How long the end of a WebSocket connection may take: after the close
  // frames, the wait for the peer to end the TCP connection. Zero: no limit.
  void set_close_time(std::chrono::milliseconds close_time) noexcept { close_time_ = close_time; }

  // The library's teardown after the closing handshake, bounded by the
  // close time: the server ends its sending side first, both sides then
  // read until the peer's end (or the limit, which closes the socket), the
  // client ends its sending side last, and the socket is closed. Both close
  // frames have passed by then, so a peer that holds the connection past
  // the limit, or resets it, still ends it in order.
  template <class Handler>
  void async_teardown(beast::role_type role, Handler&& handler) {
    asio::async_compose<Handler, void(boost::system::error_code)>(TeardownOp{*this, role}, handler, next_);
  }

 private:
  struct TeardownOp {
    FrameLimitedStream& self_stream;
    beast::role_type role;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      auto& next = self_stream.next_;
      boost::system::error_code ignored;
      if (!started) {
        started = true;
        if (role == beast::role_type::server) next.socket().shutdown(asio::socket_base::shutdown_send, ignored);
        if (self_stream.close_time_.count() > 0) next.expires_after(self_stream.close_time_);
      } else if (ec) {
        next.expires_never();
        if (role == beast::role_type::client) next.socket().shutdown(asio::socket_base::shutdown_send, ignored);
        next.socket().close(ignored);
        bool orderly = ec == asio::error::eof || ec == beast::error::timeout || ec == asio::error::connection_reset;
        self.complete(orderly ? boost::system::error_code{} : ec);
        return;
      }
      next.async_read_some(asio::buffer(self_stream.drain_), std::move(self));
    }
  };

  template <class MutableBuffers>
  struct ReadOp {
    FrameLimitedStream& self_stream;
    MutableBuffers buffers;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        self_stream.next_.async_read_some(buffers, std::move(self));
        return;
      }
      std::size_t left = n;
      for (auto it = asio::buffer_sequence_begin(buffers); left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
        asio::mutable_buffer b = *it;
        std::size_t take = std::min(left, b.size());
        if (!self_stream.frames_.feed(std::string_view(static_cast<const char*>(b.data()), take))) break;
        left -= take;
      }
      if (self_stream.frames_.refused() && !ec) ec = websocket::error::message_too_big;
      self.complete(ec, n);
    }
  };

  Next next_;
  FrameScanner frames_{WEBSOCKET_FRAME_LIMIT};
  std::chrono::milliseconds close_time_{0};
  char drain_[1024];  // what the teardown reads and drops
};

// The WebSocket library's teardown of a FrameLimitedStream: the blocking one
// is that of the layer below, the asynchronous one its own, bounded.
template <class Next>
void teardown(beast::role_type role, FrameLimitedStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameLimitedStream<Next>& stream, Handler&& handler) {
  stream.async_teardown(role, std::forward<Handler>(handler));
}

// Our WebSocket interface over a Beast stream on `NextLayer` (a tcp_stream or
// a reference to one), frames limited by a FrameLimitedStream between them.
// One read and one write may be in flight at once.
template <class NextLayer>
class BeastWebSocket : public WebSocket {
 public:
  template <class Arg>
  explicit BeastWebSocket(Arg&& next) : ws_(std::forward<Arg>(next)) {
    ws_.read_message_max(WEBSOCKET_MESSAGE_LIMIT);
  }

  websocket::stream<FrameLimitedStream<NextLayer>>& stream() { return ws_; }
  bool is_open() const { return ws_.is_open(); }

  // Bounds the closing handshake (either side's) by `close_time` and, when
  // `idle_time` is not zero, pings after half of it without incoming
  // traffic and drops the connection after all of it.
  void set_limits(std::chrono::milliseconds close_time, std::chrono::milliseconds idle_time) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = close_time;
    limits.idle_timeout =
        idle_time.count() > 0 ? beast::websocket::stream_base::duration(idle_time) : websocket::stream_base::none();
    limits.keep_alive_pings = idle_time.count() > 0;
    ws_.set_option(limits);
    // The library's wait for the end of the connection after a close that
    // the peer started has no limit of its own: the teardown's. (No control
    // callback: with one installed the library defers its handling of a
    // close frame, and a close of our own at that moment can leave both
    // waiting for each other.)
    ws_.next_layer().set_close_time(close_time);
  }

  boost::asio::awaitable<std::optional<Message>> read() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
    (void)n;
    if (ec == websocket::error::closed) co_return std::nullopt;
    if (ec) throw error_from(ec);
    Message m;
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    co_return m;
  }

  boost::asio::awaitable<void> write_binary(std::string_view data) override { co_await write(data, true); }
  boost::asio::awaitable<void> write_binary(std::string_view head, std::string_view body) override {
    ws_.binary(true);
    std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                            asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await ws_.async_write(parts, use_tuple);
    (void)n;
    if (ec) throw error_from(ec);
  }
  boost::asio::awaitable<void> write_text(std::string_view data) override { co_await write(data, false); }

  boost::asio::awaitable<void> close() override {
    if (closed_ || !ws_.is_open()) co_return;
    closed_ = true;
    auto [ec] = co_await ws_.async_close(websocket::close_code::none, use_tuple);
    (void)ec;
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

 private:
  boost::asio::awaitable<void> write(std::string_view data, bool binary) {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), use_tuple);
    (void)n;
    if (ec) throw error_from(ec);
  }

  websocket::stream<FrameLimitedStream<NextLayer>> ws_;
  beast::flat_buffer buffer_;
  bool closed_ = false;
};

}  // namespace tervik::control::beast_support
