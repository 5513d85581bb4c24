// What the control API's two Beast units share: the completion token, the
// mapping of Boost error codes to Error, and the WebSocket wrapper.
//
// Private to core/control/*_beast.cpp: it pulls in Beast, which the rest of
// the tree never includes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/control/websocket.hpp"
#include "core/util/error.hpp"

namespace tervik::control::beast_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A system error keeps the system's text ("... (os error N)"); other
// categories give their own message.
inline Error error_from(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return system_error(ec.value());
  }
  return Error(ec.message());
}

// Our WebSocket interface over a Beast stream on `NextLayer` (a tcp_stream or
// a reference to one). One read and one write may be in flight at once.
template <class NextLayer>
class BeastWebSocket : public WebSocket {
 public:
  template <class Arg>
  explicit BeastWebSocket(Arg&& next) : ws_(std::forward<Arg>(next)) {
    ws_.read_message_max(WEBSOCKET_MESSAGE_LIMIT);
  }

  websocket::stream<NextLayer>& stream() { return ws_; }
  bool is_open() const { return ws_.is_open(); }

  asio::awaitable<std::optional<Message>> read() override {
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

  asio::awaitable<void> write_binary(std::string_view data) override { co_await write(data, true); }
  asio::awaitable<void> write_text(std::string_view data) override { co_await write(data, false); }

  asio::awaitable<void> close() override {
    if (closed_ || !ws_.is_open()) co_return;
    closed_ = true;
    auto [ec] = co_await ws_.async_close(websocket::close_code::none, use_tuple);
    (void)ec;
  }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

 private:
  asio::awaitable<void> write(std::string_view data, bool binary) {
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), use_tuple);
    (void)n;
    if (ec) throw error_from(ec);
  }

  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
  bool closed_ = false;
};

}  // namespace tervik::control::beast_support
