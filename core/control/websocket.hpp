// WebSocket: one open WebSocket connection, server or client side, without
// the library behind it.
//
// The control server hands one to a WebSocket route's session after the
// upgrade; `connect_websocket` (client.hpp) gives one to the attach client.
// Messages are whole (fragments are joined); pings are answered and close
// frames handled by the library.
//
//     while (auto msg = co_await ws.read()) {
//       if (msg->binary) co_await ws.write_binary(msg->data);
//     }
//     co_await ws.close();
//
// One read and one write (or close) may be in flight at the same time, from
// tasks on the connection's executor (the executor the session runs on); two
// reads or two writes at once are not allowed. Every operation takes Asio's
// per-operation cancellation (e.g. through awaitable operators); a cancelled
// operation leaves the connection unusable, ready only to be dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tervik::control {

namespace asio = boost::asio;

// Largest incoming message; a larger one is a read error (and the
// connection is closed with status 1009).
constexpr std::size_t WEBSOCKET_MESSAGE_LIMIT = 64 * 1024 * 1024;  // bytes
// Largest incoming frame; a frame header that announces more is a read
// error and the connection is dropped.
constexpr std::size_t WEBSOCKET_FRAME_LIMIT = 16 * 1024 * 1024;  // bytes
// How long the connecting side's close waits for the server's answer and
// the end of the connection; then it drops the connection.
constexpr std::chrono::milliseconds WEBSOCKET_CLIENT_CLOSE_LIMIT{2'000};  // ms

class WebSocket {
 public:
  // One received message.
  struct Message {
    bool binary = true;  // false: a text message
    std::string data;
  };

  virtual ~WebSocket() = default;

  // The next message; nothing once the peer has closed the connection.
  // Throws Error on any other failure (reset, protocol error, too large).
  virtual boost::asio::awaitable<std::optional<Message>> read() = 0;

  // Sends one binary or text message; throws Error on failure. `data` must
  // stay valid until the returned awaitable completes.
  virtual boost::asio::awaitable<void> write_binary(std::string_view data) = 0;
  // Sends one binary message made of `head` followed by `body`, without
  // joining them first; both must stay valid until it completes.
  virtual boost::asio::awaitable<void> write_binary(std::string_view head, std::string_view body) = 0;
  virtual boost::asio::awaitable<void> write_text(std::string_view data) = 0;

  // Sends a close frame without a status code and waits for the peer's
  // answer, within the side's close limit (WEBSOCKET_CLIENT_CLOSE_LIMIT for
  // the connecting side, the server's `ServerLimits` for the accepted one);
  // failures are ignored. Closing twice does nothing. The same limit bounds
  // the answer to a close that the peer starts.
  virtual boost::asio::awaitable<void> close() = 0;

  // The executor that the connection's operations run on.
  virtual asio::any_io_executor executor() = 0;
};

}  // namespace tervik::control
