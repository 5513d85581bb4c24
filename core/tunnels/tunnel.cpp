// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/tunnels/tunnel.hpp"

#include "core/net/frame.hpp"
#include "core/net/node.hpp"
#include "core/net/protocol.hpp"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

using tervik::services::service_local_addr;
using tervik::services::ServiceRegistry;
using tervik::services::visible_to;

using tervik::net::RequestTcp;
using tervik::net::ResponseError;
using tervik::net::ResponseOk;
using tervik::net::unexpected_response;

namespace tervik::tunnels {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Chunks a direction copies before it lets the other direction run.
constexpr unsigned SPLICE_YIELD_CHUNKS = 16;
// Most buffers one vectored TCP write hands to the system.
constexpr std::size_t VECTORED_WRITE_LIMIT = 16;

IoError io_error(const error_code& ec) {
  using K = IoError::Kind;
  K kind = K::other;
  if (ec == asio::error::connection_reset)
    kind = K::connection_reset;
  else if (ec == asio::error::connection_aborted)
    kind = K::connection_aborted;
  else if (ec == asio::error::not_connected)
    kind = K::not_connected;
  else if (ec == asio::error::broken_pipe)
    kind = K::broken_pipe;
  else if (ec == asio::error::eof)
    kind = K::unexpected_eof;
  return IoError(kind, error_from(ec).text());
}

IoError io_error(const transport::TransportError& e) {
  using K = IoError::Kind;
  using T = transport::TransportError::Kind;
  K kind = K::other;
  switch (e.kind()) {
    case T::reset:
      kind = K::connection_reset;
      break;
    case T::stopped:
      kind = K::broken_pipe;
      break;
    case T::closed:
      kind = K::connection_aborted;
      break;
    case T::unexpected_end:
      kind = K::unexpected_eof;
      break;
    default:
      break;
  }
  return IoError(kind, e.text());
}

// Each operation first tries the socket at once and waits for readiness only
// when it would block, so a busy stream moves without a trip through the
// runtime's queue for every chunk.
class TcpTunnel final : public TunnelStream {
 public:
  explicit TcpTunnel(tcp::socket socket) : socket_(std::move(socket)) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
      if (!ec) co_return n;
      if (ec == asio::error::eof) co_return 0;
      if (ec != asio::error::would_block && ec != asio::error::try_again) throw io_error(ec);
      auto [wait_ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
      if (wait_ec) throw io_error(wait_ec);
    }
  }

  boost::asio::awaitable<std::size_t> write(std::span<const std::uint8_t> data) override {
    co_return co_await write_some(std::array<asio::const_buffer, 1>{asio::buffer(data.data(), data.size())});
  }

  boost::asio::awaitable<void> flush() override { co_return; }

  boost::asio::awaitable<void> shutdown() override {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) throw io_error(ec);
    co_return;
  }

  boost::asio::awaitable<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> buffers) override {
    std::array<asio::const_buffer, VECTORED_WRITE_LIMIT> list;
    std::size_t count = std::min(buffers.size(), list.size());
    for (std::size_t i = 0; i < count; ++i) list[i] = asio::buffer(buffers[i].data(), buffers[i].size());
    co_return co_await write_some(std::span<const asio::const_buffer>(list.data(), count));
  }

  bool is_write_vectored() const override { return true; }

  // The socket leaves its event loop for `ex`'s: released from the one and
  // assigned to the other, non-blocking again (the state Asio keeps of it
  // stays behind).
  void move_to(const asio::any_io_executor& ex) override {
    if (socket_.get_executor() == ex) return;
    error_code ec;
    auto protocol = socket_.local_endpoint(ec).protocol();
    if (ec) return;  // not connected: stays where it is and fails there
    tcp::socket moved(ex);
    auto fd = socket_.release(ec);
    if (ec) return;
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return;  // socket_ stays closed: its next operation fails
    }
    socket_ = std::move(moved);
    socket_.non_blocking(true, ec);
  }

 private:
  template <class Buffers>
  boost::asio::awaitable<std::size_t> write_some(const Buffers& buffers) {
    for (;;) {
      error_code ec;
      std::size_t n = socket_.write_some(buffers, ec);
      if (!ec) co_return n;
      if (ec != asio::error::would_block && ec != asio::error::try_again) throw io_error(ec);
      auto [wait_ec] = co_await socket_.async_wait(tcp::socket::wait_write, use_tuple);
      if (wait_ec) throw io_error(wait_ec);
    }
  }

  tcp::socket socket_;
};

class PeerTunnel final : public TunnelStream {
 public:
  PeerTunnel(transport::SendStream send, transport::RecvStream recv) : send_(std::move(send)), recv_(std::move(recv)) {}

  boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buffer) override {
    try {
      co_return co_await recv_.read_some(buffer);
    } catch (const transport::TransportError& e) {
      throw io_error(e);
    }
  }

  boost::asio::awaitable<std::size_t> write(std::span<const std::uint8_t> data) override {
    try {
      co_await send_.write_all(data);
    } catch (const transport::TransportError& e) {
      throw io_error(e);
    }
    co_return data.size();
  }

  boost::asio::awaitable<void> flush() override { co_return; }

  boost::asio::awaitable<void> shutdown() override {
    if (finished_) throw IoError(IoError::Kind::not_connected, system_error(ENOTCONN).text());
    finished_ = true;
    try {
      co_await send_.finish();
    } catch (const transport::TransportError& e) {
      throw io_error(e);
    }
  }

  boost::asio::awaitable<std::size_t> write_vectored(std::span<const std::span<const std::uint8_t>> buffers) override {
    for (const auto& b : buffers) {
      if (!b.empty()) co_return co_await write(b);
    }
    co_return co_await write({});
  }

  bool is_write_vectored() const override { return false; }

  std::optional<asio::any_io_executor> home_executor() const override {
    if (!send_) return std::nullopt;
    return send_.executor();
  }

 private:
  transport::SendStream send_;
  transport::RecvStream recv_;
  bool finished_ = false;
};

// One direction of a splice: copies until the end of `from`, then finishes
// `to`'s sending direction.
boost::asio::awaitable<std::uint64_t> copy_direction(TunnelStream& from, TunnelStream& to,
                                                     std::span<std::uint8_t> buffer) {
  std::uint64_t total = 0;
  for (unsigned chunks = 1;; ++chunks) {
    std::size_t n = co_await from.read(buffer);
    if (n == 0) break;
    co_await write_all(to, buffer.first(n));
    total += n;
    // Reads and writes that never wait would keep the other direction, on
    // the same strand, from running.
    if (chunks % SPLICE_YIELD_CHUNKS == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_await to.flush();
  co_await to.shutdown();
  co_return total;
}

// The two directions of one splice, both on the splice's executor (one
// thread, or a strand): each runs as a task of its own with a cancellation
// signal kept here, so that the first failure can stop the other direction
// without handing a cancellation across executors. Used on that executor
// only.
struct SpliceState {
  explicit SpliceState(asio::any_io_executor ex) : executor(std::move(ex)) { wake.emplace(executor); }
  asio::any_io_executor executor;
  TunnelPtr local, tunnel;                 // closed on the executor once both directions ended
  std::optional<asio::steady_timer> wake;  // woken when a direction ends; gone with the tunnels
  std::array<asio::cancellation_signal, 2> signals;
  std::array<std::uint64_t, 2> counts{};
  std::exception_ptr first_error;
  int running = 2;
};

void start_direction(const std::shared_ptr<SpliceState>& state, int i, TunnelStream& from, TunnelStream& to,
                     std::span<std::uint8_t> buffer) {
  asio::co_spawn(
      state->executor, copy_direction(from, to, buffer),
      asio::bind_cancellation_slot(state->signals[i].slot(), [state, i](std::exception_ptr e, std::uint64_t n) {
        state->counts[i] = n;
        if (e && !state->first_error) {
          state->first_error = e;
          state->signals[1 - i].emit(asio::cancellation_type::terminal);
        }
        --state->running;
        state->wake->cancel();
      }));
}

// Both directions at once, on the strand; the first failure ends the other
// direction and is the splice's failure.
boost::asio::awaitable<SpliceCounts> splice_both(const std::shared_ptr<SpliceState>& state,
                                                 std::span<std::uint8_t> buffers) {
  start_direction(state, 0, *state->local, *state->tunnel, buffers.first(TUNNEL_BUFFER_SIZE));
  start_direction(state, 1, *state->tunnel, *state->local, buffers.last(TUNNEL_BUFFER_SIZE));
  while (state->running > 0) {
    state->wake->expires_at(asio::steady_timer::time_point::max());
    co_await state->wake->async_wait(use_tuple);
  }
  // Closed here, on the thread their sockets and streams belong to.
  state->local.reset();
  state->tunnel.reset();
  state->wake.reset();
  if (state->first_error) std::rethrow_exception(state->first_error);
  co_return SpliceCounts{state->counts[0], state->counts[1]};
}

}  // namespace

bool IoError::is_disconnect() const noexcept {
  switch (kind()) {
    case Kind::connection_reset:
    case Kind::connection_aborted:
    case Kind::not_connected:
    case Kind::broken_pipe:
    case Kind::unexpected_eof:
      return true;
    default:
      return false;
  }
}

TunnelPtr tcp_tunnel(tcp::socket socket) { return std::make_unique<TcpTunnel>(std::move(socket)); }

TunnelPtr peer_tunnel(transport::SendStream send, transport::RecvStream recv) {
  return std::make_unique<PeerTunnel>(std::move(send), std::move(recv));
}

boost::asio::awaitable<void> write_all(TunnelStream& stream, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    std::size_t n = co_await stream.write(data);
    if (n == 0) throw IoError(IoError::Kind::write_zero, "write zero byte into writer");
    data = data.subspan(n);
  }
}

boost::asio::awaitable<tcp::socket> connect_tcp(const tcp::endpoint& address) {
  co_return co_await connect_tcp(co_await asio::this_coro::executor, address);
}

boost::asio::awaitable<tcp::socket> connect_tcp(const asio::any_io_executor& ex, const tcp::endpoint& address) {
  tcp::socket socket(ex);
  auto [ec] = co_await socket.async_connect(address, use_tuple);
  if (ec) throw io_error(ec);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return socket;
}

boost::asio::awaitable<TunnelPtr> open_tunnel(const ServiceRegistry& registry, const MachineId& machine,
                                              std::string_view service) {
  if (machine == registry.self()) {
    auto found = registry.find_local_service(service);
    if (!found) fail("no local service '{}'", service);
    tcp::endpoint address = service_local_addr(*found);
    std::optional<Error> failure;
    try {
      tcp::socket socket = co_await connect_tcp(address);
      co_return tcp_tunnel(std::move(socket));
    } catch (...) {
      failure = current_error().context(fmt::format("connecting to {}", found->port));
    }
    failure->raise();
  }
  if (!registry.node()) fail("machine {} is not reachable", machine.short_id());
  net::Request request{RequestTcp{std::string(service)}};
  net::PeerExchange exchange = co_await registry.node()->open_peer_exchange(machine, request);
  if (std::holds_alternative<ResponseOk>(exchange.response)) {
    co_return peer_tunnel(std::move(exchange.send), std::move(exchange.recv));
  }
  if (const auto* refused = std::get_if<ResponseError>(&exchange.response)) throw Error(refused->message);
  throw unexpected_response(exchange.response);
}

boost::asio::awaitable<void> serve_tunnel_request(const ServiceRegistry& registry, const MachineId& caller,
                                                  const std::string& service, transport::SendStream& send,
                                                  transport::RecvStream& recv) {
  auto refuse = [&](std::string text) { return net::Response{ResponseError{std::move(text)}}; };
  auto found = registry.find_local_service(service);
  if (!found || !visible_to(*found, caller)) {
    net::Response refused = refuse(fmt::format("no service '{}' available to you", service));
    co_await net::write_response_frame(send, refused);
    co_return;
  }
  std::optional<net::Response> refused;
  tcp::endpoint address;
  try {
    address = service_local_addr(*found);
  } catch (const Error& e) {
    refused = refuse(e.message());
  }
  std::optional<tcp::socket> connection;
  if (!refused) {
    try {
      // On the stream's own thread, where the splice runs.
      connection.emplace(co_await connect_tcp(send.executor(), address));
    } catch (const Error& e) {
      refused = refuse(fmt::format("service '{}' is not reachable: {}", service, e.text()));
    }
  }
  if (refused) {
    co_await net::write_response_frame(send, *refused);
    co_return;
  }

  net::Response ok{ResponseOk{}};
  co_await net::write_response_frame(send, ok);
  TunnelPtr local = tcp_tunnel(std::move(*connection));
  TunnelPtr stream = peer_tunnel(std::move(send), std::move(recv));
  std::optional<IoError> failure;
  try {
    co_await splice_tunnel(std::move(local), std::move(stream));
  } catch (const IoError& e) {
    if (!e.is_disconnect()) failure = e;
  }
  if (failure) failure->raise();
}

boost::asio::awaitable<SpliceCounts> splice_tunnel(TunnelPtr&& local, TunnelPtr&& tunnel) {
  TunnelPtr a = std::move(local), b = std::move(tunnel);
  // The two directions use each stream at once, so they run one at a time:
  // on the one thread of a peer stream's connection, where the other side
  // moves too, else on a strand.
  std::optional<asio::any_io_executor> home = b->home_executor();
  if (!home) home = a->home_executor();
  asio::any_io_executor ex;
  if (home) {
    ex = *home;
    a->move_to(ex);
    b->move_to(ex);
  } else {
    ex = asio::make_strand(co_await asio::this_coro::executor);
  }
  auto buffers = std::make_unique_for_overwrite<std::uint8_t[]>(2 * TUNNEL_BUFFER_SIZE);
  std::span<std::uint8_t> both(buffers.get(), 2 * TUNNEL_BUFFER_SIZE);
  auto state = std::make_shared<SpliceState>(ex);
  state->local = std::move(a);
  state->tunnel = std::move(b);
  // The splice ends with its streams; a cancellation of the caller is not
  // handed on to it.
  co_return co_await asio::co_spawn(ex, splice_both(state, both),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

boost::asio::awaitable<SpliceCounts> splice_tunnel(tcp::socket&& local, TunnelPtr&& tunnel) {
  TunnelPtr side = tcp_tunnel(std::move(local));
  TunnelPtr other = std::move(tunnel);
  co_return co_await splice_tunnel(std::move(side), std::move(other));
}

}  // namespace tervik::tunnels
