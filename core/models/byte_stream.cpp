// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/models/gateway.hpp"
#include "core/util/error.hpp"

namespace tervik::models {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Turns TCP sockets into ByteStream objects. connect_local opens a loopback connection and passes
// its socket to tcp_byte_stream, which moves it into a TcpByteStream that owns it from then on.
// Operations complete with their error code in a tuple, and the code here throws it through
// error_from, apart from an end of input and a failed no_delay.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

class TcpByteStream final : public ByteStream {
 public:
  explicit TcpByteStream(tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // An empty buffer also completes with 0 bytes, which a caller cannot tell from the end of
    // input.
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw error_from(ec);
    co_return n;
  }

  boost::asio::awaitable<std::size_t> write(std::span<const std::uint8_t> data) override {
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), use_tuple);
    if (ec) throw error_from(ec);
    co_return n;
  }

  // Borrowed: the pointer is valid only while this stream lives.
  tcp::socket* tcp_socket() noexcept override { return &socket_; }

 private:
  tcp::socket socket_;
};

}  // namespace

ByteStreamPtr tcp_byte_stream(tcp::socket socket) { return std::make_unique<TcpByteStream>(std::move(socket)); }

boost::asio::awaitable<ByteStreamPtr> connect_local(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  if (ec) throw error_from(ec);
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return tcp_byte_stream(std::move(socket));
}

}  // namespace tervik::models
