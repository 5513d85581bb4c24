// Tunnels: byte streams to a named service on any machine of the circle, and
// the splice that joins one with a local TCP connection.
//
// Whoever needs to reach a service (a forward's connection, a proxy
// connection) asks `open_tunnel` for (machine, service) and gets a
// `TunnelStream`, whether the service runs here (a TCP connection to its
// address) or on another machine (one stream of the peer protocol that the
// other daemon connects to its service). `splice_tunnel` then copies bytes
// both ways until both directions have ended:
//
//     TunnelPtr tunnel = co_await open_tunnel(*registry, machine, "web");
//     SpliceCounts n = co_await splice_tunnel(std::move(client), std::move(tunnel));
//     log_debug(..., "{} bytes up, {} bytes down", n.up, n.down);
//
// End of input on one side finishes the other side's sending direction
// (half-close) while the other direction carries on. Each direction copies
// through one buffer of TUNNEL_BUFFER_SIZE, allocated once per splice; no
// byte is parsed or copied beyond that.
//
// A splice with a peer stream runs on the thread that owns the stream's
// QUIC connection, and the TCP socket of the other side moves there with
// it: every chunk is read, written and packed into packets on that one
// thread, with no hop between threads per chunk.
//
// Failures of reading and writing are `IoError`s, whose kind tells a side that
// merely went away (`is_disconnect`) from a real fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/net/transport/transport.hpp"
#include "core/services/registry.hpp"
#include "core/util/error.hpp"
#include "core/util/error_kind.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::tunnels {

// Bytes each direction of a splice reads and writes at a time.
inline constexpr std::size_t TUNNEL_BUFFER_SIZE = 128 * 1024;  // bytes
// Send priority of tunnel streams on a shared peer connection: below every
// other kind of request, so bulk traffic does not hold back control requests.
inline constexpr std::int32_t TUNNEL_STREAM_PRIORITY = -10;

// A failed read or write on a tunnel or on the connection spliced to it.
class IoError : public Error {
 public:
  enum class Kind {
    other,
    not_connected,       // the sending direction is already shut down
    connection_reset,    // the other side reset the connection or stream
    connection_aborted,  // the connection was aborted or closed under the stream
    broken_pipe,         // the other side stopped reading
    unexpected_eof,      // the input ended in the middle of something
    write_zero,          // a write took no bytes
  };
  IoError(Kind kind, std::string message)
      : Error(ErrorKind::io, &raise_as, std::move(message), std::make_shared<const Kind>(kind)) {}

  Kind kind() const noexcept { return detail<Kind>(); }
  // Whether the failure only means that the other side went away: reset,
  // aborted, not connected, broken pipe or unexpected end of input.
  bool is_disconnect() const noexcept;

 private:
  explicit IoError(const Error& copy) : Error(copy) {}
  [[noreturn]] static void raise_as(const Error& copy) { throw IoError(copy); }
};

// A byte stream to a service, read and written through one interface
// whichever kind it is. Every operation waits without blocking a thread.
// Destroying the object closes what it holds.
class TunnelStream {
 public:
  virtual ~TunnelStream() = default;

  // Reads what is available into `buffer`, at least one byte; 0 when the
  // other side has finished sending.
  virtual boost::asio::awaitable<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
  // Writes some of `data`; how many bytes were taken.
  virtual boost::asio::awaitable<std::size_t> write(std::span<const std::uint8_t> data) = 0;
  // Pushes out buffered bytes.
  virtual boost::asio::awaitable<void> flush() = 0;
  // Finishes this side's sending direction; reading stays possible.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // Writes from a list of buffers; how many bytes were taken.
  virtual boost::asio::awaitable<std::size_t> write_vectored(
      std::span<const std::span<const std::uint8_t>> buffers) = 0;
  // Whether write_vectored writes several buffers at once.
  virtual bool is_write_vectored() const = 0;

  // Where the stream's work belongs, when it has such a place (a peer
  // stream: the one thread that owns its connection); nothing when any
  // executor will do.
  virtual std::optional<boost::asio::any_io_executor> home_executor() const { return std::nullopt; }
  // Moves the stream's waits onto `ex` (a TCP tunnel hands its socket to
  // that executor's event loop); only while no operation is pending.
  virtual void move_to(const boost::asio::any_io_executor& /*ex*/) {}
};

using TunnelPtr = std::unique_ptr<TunnelStream>;

// The TCP kind: a TCP connection (to a local service, or a client of this
// machine). flush does nothing; shutdown shuts the write direction down.
TunnelPtr tcp_tunnel(boost::asio::ip::tcp::socket socket);

// The peer kind: both halves of one peer-protocol stream. flush does
// nothing; shutdown finishes the send half and fails with not_connected
// when it is finished already; write_vectored writes the first non-empty
// buffer only.
TunnelPtr peer_tunnel(transport::SendStream send, transport::RecvStream recv);

// Opens a tunnel to `service` on `machine` (a resolved circle member or this
// machine). For this machine: the registered service's address ("no local
// service '{}'", "invalid socket address syntax", "connecting to {}" with the
// port over the system error), without a visibility check. For another
// machine: a peer stream that begins with the request tcp{service}; its
// owner checks that the service is visible to this machine, and its refusal
// ("no service '{}' available to you", "service '{}' is not reachable: {}")
// is the failure, word for word. A reply of another kind fails with
// "unexpected response {}".
boost::asio::awaitable<TunnelPtr> open_tunnel(const services::ServiceRegistry& registry, const MachineId& machine,
                                              std::string_view service);

// The owner's side of another machine's tcp request: on the stream whose
// request frame was read already, refuses with an error reply when `caller`
// may not use `service` (or there is none, or its address does not parse, or
// nothing listens there), else replies ok and splices the stream with a new
// connection to the service until both directions have ended. A side that
// merely went away (reset, aborted, broken pipe) ends it normally; other
// failures are thrown. Visibility is checked on every request.
boost::asio::awaitable<void> serve_tunnel_request(const services::ServiceRegistry& registry, const MachineId& caller,
                                                  const std::string& service, transport::SendStream& send,
                                                  transport::RecvStream& recv);

// Bytes copied by a splice: up from the local side into the tunnel, down from
// the tunnel to the local side.
struct SpliceCounts {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

// Copies bytes both ways between `local` and `tunnel` until both directions
// have ended; the end of one side's input shuts down the other side's
// sending direction. The first I/O failure on either side ends the whole
// splice with that failure. Both streams are taken over at once and closed
// when it returns. (Taken by reference: g++ 12 destroys by-value coroutine
// arguments twice.)
boost::asio::awaitable<SpliceCounts> splice_tunnel(TunnelPtr&& local, TunnelPtr&& tunnel);
boost::asio::awaitable<SpliceCounts> splice_tunnel(boost::asio::ip::tcp::socket&& local, TunnelPtr&& tunnel);

// Writes all of `data` to `stream`; a write that takes nothing fails with
// write_zero ("write zero byte into writer").
boost::asio::awaitable<void> write_all(TunnelStream& stream, std::span<const std::uint8_t> data);

// Connects to `address` and switches Nagle's algorithm off (a failure of
// that is ignored); a failed connect throws the system error. The socket
// belongs to `ex`, or to the caller's executor.
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp(const boost::asio::ip::tcp::endpoint& address);
boost::asio::awaitable<boost::asio::ip::tcp::socket> connect_tcp(const boost::asio::any_io_executor& ex,
                                                                 const boost::asio::ip::tcp::endpoint& address);

}  // namespace tervik::tunnels
