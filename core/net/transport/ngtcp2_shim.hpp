// The one place that calls ngtcp2.
//
// `QuicConn` wraps one ngtcp2 connection with its GnuTLS session and turns
// ngtcp2's callbacks into calls on a `ConnEvents` interface, so the rest of
// the transport sees neither ngtcp2's types nor the differences between its
// 0.x and 1.x interfaces (selected at compile time by NGTCP2_VERSION_NUM).
//
//     auto conn = QuicConn::create(config, events);   // client or server
//     conn->read_packet(bytes, remote, now_ns());
//     auto r = conn->write_stream(buf, cap, id, iov, n, fin, more, now_ns());
//
// The object is not thread-safe; the endpoint drives it from its strand.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tervik::transport::quic {

// A socket address as the system's calls take it.
struct Addr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
};

// Length of the connection ids this transport issues.
constexpr std::size_t CID_LENGTH = 16;  // bytes

// The secret from which an endpoint derives the stateless reset token of
// each connection id it issues (the same after a restart, so that the new
// process can end the old process's connections at once).
using ResetKey = std::array<std::uint8_t, 32>;
constexpr std::size_t RESET_TOKEN_LENGTH = 16;  // bytes
// A stateless reset is at least this long: a first byte, 5 unpredictable
// bytes and the token.
constexpr std::size_t MIN_STATELESS_RESET = 1 + 5 + RESET_TOKEN_LENGTH;  // bytes

// What the connection reports to its owner. Called from inside read_packet,
// write_stream and handle_expiry.
class ConnEvents {
 public:
  virtual ~ConnEvents() = default;
  // In-order stream data (possibly empty with fin).
  virtual void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) = 0;
  // The peer acknowledged stream bytes up to `acked_end` (contiguously).
  virtual void on_stream_acked(std::int64_t id, std::uint64_t acked_end) = 0;
  // ngtcp2 forgot the stream (both directions done, or reset).
  virtual void on_stream_closed(std::int64_t id, std::uint64_t app_error) = 0;
  // The peer reset its sending half (RESET_STREAM).
  virtual void on_stream_reset(std::int64_t id, std::uint64_t app_error) = 0;
  // The peer asked us to stop sending (STOP_SENDING).
  virtual void on_stream_stop_sending(std::int64_t id, std::uint64_t app_error) = 0;
  // The peer raised the stream's flow-control limit.
  virtual void on_stream_credit(std::int64_t id) = 0;
  // The peer raised the bidirectional stream limit.
  virtual void on_streams_available() = 0;
  virtual void on_handshake_completed() = 0;
  // The peer's raw public key (SubjectPublicKeyInfo DER) during the
  // handshake; false refuses it.
  virtual bool on_verify_peer(std::span<const std::uint8_t> spki) = 0;
  // A connection id this side issued or retired.
  virtual void on_new_cid(std::span<const std::uint8_t> cid) = 0;
  virtual void on_retired_cid(std::span<const std::uint8_t> cid) = 0;
  // A DATAGRAM frame's payload (connections made with datagrams on).
  virtual void on_datagram(std::span<const std::uint8_t>) {}
};

struct ConnConfig {
  bool server = false;
  Addr local;
  Addr remote;
  std::vector<std::uint8_t> dcid;           // client: random; server: the client's scid
  std::vector<std::uint8_t> scid;           // our first connection id
  std::vector<std::uint8_t> original_dcid;  // server: the dcid of the client's first Initial
  std::uint32_t version = 1;                // server: the client's version
  void* credentials = nullptr;              // gnutls_certificate_credentials_t
  std::vector<std::string> alpns;           // client: the one offered; server: accepted
  std::uint64_t idle_timeout_ns = 0;
  std::uint64_t handshake_timeout_ns = 0;
  std::size_t max_udp_payload = 1452;  // bytes
  std::uint64_t stream_window = 0;     // bytes
  std::uint64_t conn_window = 0;       // bytes
  std::uint64_t max_streams = 0;
  std::size_t ack_threshold = 0;  // packets received before an immediate ACK (0: library default)
  // Largest DATAGRAM frame accepted from the peer; 0 leaves datagrams off.
  std::size_t max_datagram_frame = 0;  // bytes
  // Send packets of max_udp_payload from the start (no probing up to it).
  bool fixed_payload = false;
  std::uint64_t now_ns = 0;
  // Tokens of the connection ids this side issues derive from it.
  ResetKey reset_key{};
};

// Why a connection closed, as the close frame said.
struct CloseInfo {
  bool application = false;
  std::uint64_t code = 0;
  std::string reason;
};

enum class ReadResult {
  ok,
  draining,  // the peer closed; close_info() tells why
  fatal,     // protocol error; write_close() the error and drop
  drop,      // drop the connection silently
};

enum class ExpiryResult { ok, idle, handshake_timeout, fatal };

struct WriteResult {
  enum class Kind {
    packet,   // `size` bytes of packet ready in dest
    more,     // data added; the packet has room for more (call again)
    blocked,  // the stream is flow-control blocked
    gone,     // the stream is shut or unknown
    limited,  // nothing to send now (congestion, pacing or nothing queued)
    fatal,    // the connection must be closed
  } kind = Kind::limited;
  std::size_t size = 0;        // packet bytes in dest (kind packet)
  std::int64_t consumed = -1;  // stream bytes taken (-1: none)
  bool fin_taken = false;      // the stream's end went into the packet
};

class QuicConn {
 public:
  // Creates the ngtcp2 connection and its TLS session; throws Error.
  static std::unique_ptr<QuicConn> create(const ConnConfig& config, ConnEvents& events);
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  ReadResult read_packet(std::span<const std::uint8_t> packet, const Addr& local, const Addr& remote,
                         std::uint64_t now_ns);

  // Writes one packet; stream_id -1 writes control frames only. `more` lets
  // ngtcp2 return `more` so another stream's data joins the packet.
  WriteResult write_stream(std::uint8_t* dest, std::size_t cap, std::int64_t stream_id, const iovec* data,
                           std::size_t count, bool fin, bool more, std::uint64_t now_ns);

  // Writes one packet that carries `data` as a DATAGRAM frame if it fits
  // (`accepted`). Kinds: packet (complete, `size` bytes), more (taken, room
  // left: call again with the next datagram or write_stream), limited
  // (congestion or no room: nothing taken), fatal.
  struct DatagramResult {
    WriteResult::Kind kind = WriteResult::Kind::limited;
    std::size_t size = 0;
    bool accepted = false;
  };
  DatagramResult write_datagram(std::uint8_t* dest, std::size_t cap, std::span<const std::uint8_t> data, bool more,
                                std::uint64_t now_ns);
  // Room for a datagram's payload in one packet now; 0 when the peer takes
  // no datagrams.
  std::size_t max_datagram_payload() const;

  // A CONNECTION_CLOSE packet (application close or, when `application` is
  // false, the error that the last call ran into); 0 when none can be made.
  std::size_t write_close(std::uint8_t* dest, std::size_t cap, bool application, std::uint64_t code,
                          std::string_view reason, std::uint64_t now_ns);

  std::uint64_t expiry() const;
  ExpiryResult handle_expiry(std::uint64_t now_ns);
  void update_pkt_tx_time(std::uint64_t now_ns);
  std::size_t send_quantum() const;
  std::size_t max_packet_size() const;

  bool handshake_completed() const;
  // Returns false when the peer's stream limit is reached.
  bool open_bidi(std::int64_t* id);
  void shutdown_read(std::int64_t id, std::uint64_t code);
  void shutdown_write(std::int64_t id, std::uint64_t code);
  void extend_stream_window(std::int64_t id, std::uint64_t bytes);
  void extend_max_streams(std::uint64_t count);
  void set_keep_alive(std::uint64_t interval_ns);

  // The close the peer sent (after draining) or the local error.
  CloseInfo close_info() const;
  // Whether `datagram` is a stateless reset from the peer: its last bytes
  // are the token of the connection id this side sends to.
  bool is_stateless_reset(std::span<const std::uint8_t> datagram) const;
  // Streams this side may open now within the peer's limit.
  std::uint64_t streams_left() const;
  // Writes one packet with a PING (and what ACKs are due), so that the peer
  // answers at once; 0 when none can be made now.
  std::size_t write_ping(std::uint8_t* dest, std::size_t cap, std::uint64_t keep_alive_ns, std::uint64_t now_ns);

  // The last fatal library error as text ("ERR_CRYPTO ...").
  std::string last_error_text() const;
  // The negotiated ALPN ("" when none).
  std::string alpn() const;
  std::uint64_t smoothed_rtt_ns() const;
  bool is_local_stream(std::int64_t id) const;

  // Packet-level helpers that need no connection.
  // The destination connection id of any packet (bytes inside `packet`);
  // false when unparsable.
  static bool packet_dcid(std::span<const std::uint8_t> packet, std::span<const std::uint8_t>& dcid, bool& long_header);
  // Parses a client Initial that may start a connection: its dcid, scid and
  // version. False when it is not one.
  static bool parse_initial(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& dcid,
                            std::vector<std::uint8_t>& scid, std::uint32_t& version);
  // The stateless reset token of connection id `cid` under `key`.
  static std::array<std::uint8_t, RESET_TOKEN_LENGTH> reset_token(const ResetKey& key,
                                                                  std::span<const std::uint8_t> cid);
  // A stateless reset for a packet to connection id `cid`, `size` bytes
  // long (at least MIN_STATELESS_RESET); its length, 0 when it does not fit.
  static std::size_t write_stateless_reset(std::uint8_t* dest, std::size_t size, const ResetKey& key,
                                           std::span<const std::uint8_t> cid);

  struct Impl;

 private:
  explicit QuicConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervik::transport::quic
