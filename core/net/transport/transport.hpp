// Peer transport: encrypted QUIC connections between endpoints addressed by
// their Ed25519 public keys.
//
// An `Endpoint` is one machine's presence on the peer network: one UDP socket
// (dual-stack IPv6/IPv4 where the system has IPv6), the machine's Ed25519 key
// as its TLS identity (TLS 1.3 with raw public keys, both sides
// authenticated) and the list of application protocols (ALPN) it speaks. It
// dials other endpoints by key and socket addresses and accepts their
// connections; many connections share the one socket.
//
// A `Connection` carries bidirectional streams opened by either side. Each
// stream is a pair of halves: a `SendStream` (write, finish, priority) and a
// `RecvStream` (read). Data of one connection's streams is sent in priority
// order (higher first). Dialling accepts only the key that was dialled; an
// accepted connection tells the caller which key authenticated.
//
//     auto ep = co_await Endpoint::bind({.secret_key = sk, .alpns = {"tervik/peer/1"}});
//     Connection conn = co_await ep.connect(peer_addr, "tervik/peer/1");
//     auto [send, recv] = co_await conn.open_bi();
//     co_await send.write_all(as_bytes("hello"));
//     co_await send.finish();
//     auto reply = co_await recv.read_to_end(1 << 20);
//
// Handles are move-only values around shared state. The endpoint runs its
// socket, connections and streams on a thread of its own (`executor()` of a
// connection or a stream half names it). An operation called from another
// thread hops onto that thread and resumes the caller on the caller's
// executor, so handles may be used from any thread, though one half of a
// stream should be used by one task at a time. Called on the endpoint's own
// thread, an operation works in place: it completes at once when there is
// data to read or room to write, and a wait resumes straight on that thread.
// Work that uses a stream for long (a tunnel, an attach) runs there and pays
// no thread hop per call:
//
//     asio::co_spawn(conn.executor(), serve(std::move(stream)), asio::detached);
// Asynchronous operations support Asio per-operation cancellation (terminal
// cancellation, e.g. from with_timeout, core/util/timeout.hpp); each
// documents what a cancelled call leaves behind. Failures are `TransportError`s.
//
// A g++ 12 pitfall for callers: a temporary with a destructor passed *by
// value* to a coroutine inside a co_await expression is destroyed twice.
// The coroutines of this header take their arguments by reference, which is
// safe; for your own coroutines, take arguments by reference or name the
// temporary first (and keep a lambda with captures in a named local before
// handing it to co_spawn within an expression that also has a co_await).
//
// Across NATs the endpoint uses relay servers (relay_protocol.hpp; the
// `tervik-relay` program runs one). It registers with its relays, publishing
// its local addresses and learning the address the relay sees it from; a
// key without a direct address is dialled through a lookup at the relays and
// the relay path. Once a connection runs through a relay, both sides are
// told each other's addresses at once and probe them (hole punching); the
// connection moves to a direct path when one answers and back to the relay
// when it stops answering, without losing a stream (`path_info` tells which
// paths a connection has and which it uses). `network_changed` re-registers
// and probes again. A connection that went direct at once (its dial's direct
// attempt answered first, or the peer dialled a direct address) keeps a relay
// path too: the relay its dial was offered, or the one the peer is
// registered with, so that a direct path that dies falls back all the same.
// After a change of path the connection pings the peer on the new one, so
// that what the old path swallowed goes out again at once.
//
// Restarts: the stateless reset token of every connection id an endpoint
// issues derives from its secret key. An endpoint that gets a packet for a
// connection it does not know (its previous run made it) answers with a
// stateless reset, and the connection at the other end ends at once
// (`CloseReason::Kind::peer_reset`, `TransportError::Kind::peer_reset`)
// instead of at its idle time-out. This covers the connections that the
// restarted side accepted; a connection it had dialled itself ends at the
// peer's idle time-out (a client's first connection id carries no token).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/util/error.hpp"

namespace tervik::transport {

// A machine's Ed25519 public key: its id on the peer network.
using PublicKey = std::array<std::uint8_t, 32>;

// An Ed25519 secret key in libsodium's 64-byte form (seed, then public key).
using SecretKey = std::array<std::uint8_t, 64>;

// The public key belonging to `secret`.
PublicKey public_key_of(const SecretKey& secret);

// A secret key from its 32-byte seed (the content of a machine key file).
SecretKey secret_key_from_seed(std::span<const std::uint8_t, 32> seed);

// A fresh random secret key.
SecretKey generate_secret_key();

// `key` as 64 lowercase hexadecimal characters.
std::string key_hex(const PublicKey& key);

// The first 5 bytes of `key` as 10 lowercase hexadecimal characters.
std::string short_key(const PublicKey& key);

// An IPv4 or IPv6 address with a UDP port.
class SocketAddress {
 public:
  // 0.0.0.0:0.
  SocketAddress() noexcept;

  // Parses "1.2.3.4:5" or "[::1]:5" (an IPv6 address in brackets); fails
  // with "invalid socket address {}".
  static SocketAddress parse(std::string_view text);

  // An address from its textual IP ("127.0.0.1", "::1") and a port; fails
  // like parse.
  static SocketAddress from_ip(std::string_view ip, std::uint16_t port);

  bool is_ipv6() const noexcept { return v6_; }
  bool is_loopback() const noexcept;
  bool is_unspecified() const noexcept;
  std::uint16_t port() const noexcept { return port_; }
  void set_port(std::uint16_t port) noexcept { port_ = port; }

  // The address bytes: 4 for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> ip_bytes() const noexcept { return {bytes_.data(), v6_ ? 16u : 4u}; }
  // Builds an address from raw bytes (4 or 16 of them) and a port.
  static SocketAddress from_bytes(std::span<const std::uint8_t> ip, std::uint16_t port);

  // "1.2.3.4:5" or "[::1]:5".
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::uint16_t port_ = 0;
  bool v6_ = false;
};

// Where another endpoint can be reached: its key, its direct UDP socket
// addresses and the URLs of the relays it is registered with. With neither
// addresses nor relays, dialling looks the key up at this endpoint's relays.
struct DialAddress {
  PublicKey key{};
  std::vector<SocketAddress> direct;
  std::vector<std::string> relays;
};

// The UDP port of a relay server's QUIC service.
constexpr std::uint16_t RELAY_QUIC_PORT = 7842;

// Which relay servers an endpoint uses. A relay is named by a URL (its
// health page); its QUIC service is on the URL's host at `quic_port`.
struct RelayMode {
  enum class Kind {
    disabled,     // no relaying at all
    default_set,  // the transport's own default relay set (DEFAULT_RELAY_SET)
    custom,       // one relay server, `url`
  };
  Kind kind = Kind::disabled;
  std::string url;
  std::uint16_t quic_port = RELAY_QUIC_PORT;  // tests run relays on other ports
};

// The transport's own relay set; the first that answers is the home relay.
inline const std::vector<std::string>& default_relay_set() {
  static const std::vector<std::string> set = {"https://relay-eu.tervik.dev", "https://relay-us.tervik.dev"};
  return set;
}

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    local,        // closed by this side (Connection::close, endpoint close)
    application,  // the peer closed it with an application code
    transport,    // a protocol or handshake error (either side)
    timed_out,    // idle or handshake time-out
    // The peer's endpoint no longer knows the connection (a stateless
    // reset: it restarted, or dropped the connection's state).
    peer_reset,
  };
  Kind kind = Kind::local;
  std::uint64_t code = 0;  // the application or transport error code
  std::string reason;      // the reason text sent with the close, or ours

  // e.g. "closed by peer: 403 not a circle member".
  std::string to_string() const;
};

// A failure of the transport. `kind` tells callers apart what they need to.
class TransportError : public Error {
 public:
  enum class Kind {
    failed,          // anything else: bad address, handshake refused, wrong key
    closed,          // the connection or endpoint is closed
    reset,           // the peer reset the stream (RESET_STREAM); code() holds its code
    stopped,         // the peer stopped reading the stream (STOP_SENDING); code() holds its code
    timed_out,       // the connection timed out
    unexpected_end,  // the stream ended before the bytes asked for
    cancelled,       // the operation was cancelled
    too_long,        // read_to_end: more data than the limit
    peer_reset,      // the connection ended through the peer's stateless reset
  };
  TransportError(Kind kind, std::string message, std::uint64_t code = 0);

  Kind kind() const noexcept { return detail<Detail>().kind; }
  std::uint64_t code() const noexcept { return detail<Detail>().code; }

 private:
  struct Detail {
    Kind kind;
    std::uint64_t code;
  };
  explicit TransportError(const Error& copy) : Error(copy) {}
  [[noreturn]] static void raise_as(const Error& copy) { throw TransportError(copy); }
};

// One network path of a connection.
struct PathInfo {
  enum class Kind { ip, relay, other };
  Kind kind = Kind::ip;
  SocketAddress remote;  // ip: the peer's address; relay: the relay server's
  std::string relay;     // relay: the relay's URL
  // In use: packets go out on it, or came in on it lately (a connection
  // that sends direct while its peer still sends through the relay has two
  // active paths).
  bool active = false;
};

namespace detail {
struct StreamState;
struct ConnState;
struct EndpointState;
struct Access;
}  // namespace detail

// The sending half of a bidirectional stream. Dropping it finishes the stream
// (the peer sees its end) unless it was finished or reset already.
class SendStream {
 public:
  SendStream() noexcept;
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  // The QUIC stream id.
  std::int64_t id() const noexcept;

  // The executor of the thread that owns the stream's connection (one
  // thread: what runs on it runs one handler at a time).
  boost::asio::any_io_executor executor() const;

  // Queued data of higher-priority streams goes out before that of lower
  // ones on the same connection; the default is 0.
  void set_priority(std::int32_t priority);

  // Queues all of `data`, waiting while the stream's send buffer is full.
  // Fails with `stopped` when the peer stopped the stream, `closed` when the
  // connection ended. Cancellation: a prefix of `data` may already be queued
  // and will be sent; reset the stream to discard it.
  boost::asio::awaitable<void> write_all(std::span<const std::uint8_t> data);
  boost::asio::awaitable<void> write_all(std::string_view data);

  // Marks the end of the stream after the queued data; it does not wait for
  // delivery. A stream the peer has stopped counts as finished.
  boost::asio::awaitable<void> finish();

  // Waits until the peer has acknowledged every byte (and the end, once
  // finished) or has stopped the stream. Fails with `closed` when the
  // connection ends first. Cancellation: nothing changes on the stream.
  boost::asio::awaitable<void> acknowledged();

  // Abandons the stream with `code` (RESET_STREAM); queued data is dropped.
  void reset(std::uint64_t code);

  // How many bytes of the stream the peer has acknowledged so far (readable
  // from any thread, also after the connection ended). Nothing acknowledged
  // means the peer may never have seen the data.
  std::uint64_t acknowledged_bytes() const noexcept;

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  friend class Connection;
  explicit SendStream(std::shared_ptr<detail::StreamState> state) noexcept;
  void release() noexcept;
  std::shared_ptr<detail::StreamState> state_;
};

// The receiving half of a bidirectional stream. Dropping it before the end
// of the stream asks the peer to stop sending (STOP_SENDING, code 0).
class RecvStream {
 public:
  RecvStream() noexcept;
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  std::int64_t id() const noexcept;

  // The executor of the thread that owns the stream's connection.
  boost::asio::any_io_executor executor() const;

  // Reads what is available, at least one byte, into `buffer`; 0 at the end
  // of the stream. Fails with `reset` or `closed`. Cancellation: nothing is
  // consumed.
  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer);

  // Fills `buffer` completely. A stream that ends first fails with
  // `unexpected_end` ("early eof"); the bytes read so far are consumed.
  // Cancellation: bytes already copied into `buffer` are consumed.
  boost::asio::awaitable<void> read_exact(std::span<std::uint8_t> buffer);

  // Reads up to the end of the stream; more than `limit` bytes fails with
  // `too_long`. Cancellation: what was read so far is lost.
  boost::asio::awaitable<std::vector<std::uint8_t>> read_to_end(std::size_t limit);

  // Asks the peer to stop sending with `code` (STOP_SENDING); buffered data
  // is dropped and later reads fail with `closed`.
  void stop(std::uint64_t code);

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  friend class Connection;
  explicit RecvStream(std::shared_ptr<detail::StreamState> state) noexcept;
  void release() noexcept;
  std::shared_ptr<detail::StreamState> state_;
};

// Both halves of one bidirectional stream.
struct BiStream {
  SendStream send;
  RecvStream recv;
};

// An established connection. The connection lives while any handle to it
// (connections made with `share`, stream halves) exists; when the last one
// goes it is closed with code 0.
class Connection {
 public:
  Connection() noexcept;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // A further handle to the same connection (closing through one closes it
  // for all).
  Connection share() const;

  // The key that the peer authenticated with in the handshake.
  const PublicKey& remote_key() const;

  // The peer's current UDP socket address.
  SocketAddress remote_address() const;

  // The negotiated application protocol.
  const std::string& alpn() const;

  // The executor of the endpoint's thread, which owns the connection and
  // its streams (one thread: what runs on it runs one handler at a time).
  // Stream operations called there complete without a thread hop.
  boost::asio::any_io_executor executor() const;

  // Opens a bidirectional stream, waiting while the peer's stream limit is
  // reached. The peer learns of the stream when data (or the end) is sent
  // on it. Fails with `closed` once the connection is gone. Cancellation:
  // no stream is opened.
  //
  // With `keep_back`, the stream is opened only while more than that many
  // streams of the peer's limit would stay free, so that long-lived streams
  // (tunnels) leave room for short exchanges opened without it.
  boost::asio::awaitable<BiStream> open_bi(std::uint64_t keep_back = 0);

  // Streams this side could open now within the peer's limit.
  boost::asio::awaitable<std::uint64_t> streams_left();

  // The next bidirectional stream that the peer opened. Fails with `closed`
  // (or `timed_out`) once the connection is gone. Cancellation: no stream is
  // taken from the queue.
  boost::asio::awaitable<BiStream> accept_bi();

  // Closes the connection at once with an application `code` and `reason`
  // (at most MAX_CLOSE_REASON bytes are sent). Every stream ends; pending
  // operations fail with `closed`. Closing twice does nothing.
  void close(std::uint64_t code, std::string_view reason);

  // Why the connection ended; nothing while it is usable.
  std::optional<CloseReason> close_reason() const;

  // Waits until the connection ends and returns why. Cancellation: nothing
  // changes.
  boost::asio::awaitable<CloseReason> closed();

  // The smoothed round-trip time.
  std::chrono::microseconds rtt() const;

  // When an authentic packet of the peer last arrived (the handshake's
  // included).
  std::chrono::steady_clock::time_point last_heard() const;

  // The connection's paths as last seen (refreshed when the active path
  // changes and while paths are probed, at least every PATH_PING_INTERVAL
  // of the transport's; Endpoint::path_info asks the endpoint's thread).
  std::vector<PathInfo> paths() const;

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  friend class Endpoint;
  friend class Incoming;
  friend struct detail::Access;
  explicit Connection(std::shared_ptr<detail::ConnState> state) noexcept;
  void release() noexcept;
  std::shared_ptr<detail::ConnState> state_;
};

// An incoming connection whose handshake may still be running.
class Incoming {
 public:
  Incoming() noexcept;
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  // The peer's socket address.
  SocketAddress remote_address() const;

  // Waits for the handshake to complete and returns the connection; fails
  // with the handshake's failure (refused key or protocol, time-out).
  // Cancellation: the pending connection is abandoned and closed.
  boost::asio::awaitable<Connection> accept();

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::ConnState> state) noexcept;
  std::shared_ptr<detail::ConnState> state_;
};

// How an endpoint is bound. Only `secret_key` and `alpns` are required.
struct EndpointOptions {
  SecretKey secret_key{};
  // The application protocols accepted from dialling peers; a peer must
  // offer one of them exactly.
  std::vector<std::string> alpns;
  RelayMode relay;
  // Local socket address; the unspecified default binds the dual-stack
  // wildcard [::] (or 0.0.0.0 without IPv6) on a random port.
  std::optional<SocketAddress> bind;
  // A connection without any packet for this long is dropped.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // Interval of keep-alive pings on an otherwise idle connection (0: none);
  // it must be shorter than the idle time-out to keep connections open.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(10);
  // A handshake that does not complete in this time fails.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(20);
  // Streams a peer may have open on one connection at once (0: the
  // transport's own limit, room for thousands).
  std::uint64_t max_streams = 0;
  // Test hook: drop this share (0..1) of received datagrams, chosen by a
  // pseudo-random sequence seeded with `test_drop_seed`.
  double test_drop_rate = 0.0;
  std::uint64_t test_drop_seed = 1;
  // Test hook: connections that run through a relay stay there (no direct
  // path is probed or taken).
  bool test_relay_only = false;
  // Test hook: relay links ask for no binding and relay packets in DATAGRAM
  // frames, as clients did before bindings.
  bool test_relay_datagrams = false;
  // Largest UDP payload sent to loopback peers (the loopback interface
  // carries 64 KiB packets); 0 keeps the standard size there too.
  std::size_t loopback_udp_payload = 16 * 1024;  // bytes
};

// Traffic counters of an endpoint (diagnostics and benchmarks).
struct EndpointStats {
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t send_calls = 0;  // system calls that sent datagrams
  std::uint64_t recv_calls = 0;  // system calls that received datagrams
  std::uint64_t dropped_by_test_hook = 0;
  std::uint64_t relayed_sent = 0;      // packets sent through a relay
  std::uint64_t relayed_received = 0;  // packets received through a relay
  std::uint64_t probes_sent = 0;       // path pings and pongs
  // Of relayed_sent and relayed_received: those that went as plain
  // datagrams on a relay's binding (the others in DATAGRAM frames).
  std::uint64_t relayed_plain_sent = 0;
  std::uint64_t relayed_plain_received = 0;
};

// One bound endpoint.
class Endpoint {
 public:
  Endpoint() noexcept;
  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  // Closes the endpoint if it is still open.
  ~Endpoint();

  // Binds a new endpoint, which starts its own thread. Fails with the socket
  // or key error ("binding {}: {}").
  static boost::asio::awaitable<Endpoint> bind(const EndpointOptions& options);

  // This endpoint's public key.
  const PublicKey& id() const;

  // The direct socket addresses this endpoint is reachable on: the bound
  // address, or for a wildcard bind every interface address with the port.
  std::vector<SocketAddress> local_addresses() const;

  // The bound socket address itself.
  SocketAddress bound_address() const;

  // This endpoint as others dial it: its local addresses and the addresses
  // its relays see it from, and its home relay once registered there.
  DialAddress address() const;

  // Waits until the endpoint is online (bound, and registered with its home
  // relay when it uses relays) or `limit` has passed; true when online.
  boost::asio::awaitable<bool> wait_online(std::chrono::milliseconds limit);

  // Outside addresses that the local network's gateway forwards to this
  // endpoint's port (port mapping): they join the direct addresses of
  // `address()` and what the relays are told. An empty list withdraws them.
  // Does nothing once closed.
  void set_mapped_addresses(std::vector<SocketAddress> addrs);

  // Tells the endpoint that the local network changed: it registers with
  // its relays again (at once, for a link that is down) and probes its
  // connections' direct paths anew. Does nothing once closed.
  void network_changed();

  // Dials `addr` with the protocol `alpn`: sends a handshake to every direct
  // address and through a relay at once and keeps the first connection that
  // authenticates `addr.key`; the other attempts are closed. Without direct
  // addresses and relays, the key is first looked up at this endpoint's
  // relays. Fails when every attempt failed (with each one's reason), when
  // there is no way to the key, or with `closed` once the endpoint is closed.
  // Cancellation: every attempt is closed and no connection is left behind.
  boost::asio::awaitable<Connection> connect(const DialAddress& addr, std::string_view alpn);

  // The next incoming connection; nothing once the endpoint is closed.
  // Cancellation: no connection is taken from the queue.
  boost::asio::awaitable<std::optional<Incoming>> accept();

  // Paths of the connections to `key`; nothing when there is no live
  // connection with that peer.
  boost::asio::awaitable<std::optional<std::vector<PathInfo>>> path_info(const PublicKey& key);

  // Closes every connection (code 0, "endpoint closed") and the socket,
  // taking at most `limit`. Pending accepts return nothing, other operations
  // fail with `closed`.
  boost::asio::awaitable<void> close(std::chrono::milliseconds limit = std::chrono::seconds(1));

  bool is_closed() const;

  EndpointStats stats() const;

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

 private:
  friend struct detail::Access;
  explicit Endpoint(std::shared_ptr<detail::EndpointState> state) noexcept;
  std::shared_ptr<detail::EndpointState> state_;
};

// Longest reason text sent with a connection close.
constexpr std::size_t MAX_CLOSE_REASON = 512;  // bytes

// A span of bytes over text, for write_all and friends.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tervik::transport
