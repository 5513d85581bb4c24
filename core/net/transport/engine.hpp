// Inside the peer transport: the state behind the public handles of
// transport.hpp, shared by the files that drive it.
//
// An endpoint (`EndpointState`) owns one UDP socket and a thread of its own
// (`Engine`): everything here is touched on that thread only, so nothing
// needs a lock or crosses threads (a socket event, the flush it causes and
// the timers run back to back). Public operations hop onto the thread with
// `on_strand` and resume the caller on its own executor; waits use `Signal`,
// a timer that never expires and is cancelled to wake its waiters.
//
// A connection (`ConnState`) wraps one ngtcp2 connection (ngtcp2_shim.hpp)
// and its streams (`StreamState`). It talks to its peer over one or more
// paths (paths.hpp): direct UDP addresses and relays; ngtcp2 itself sees one
// fixed virtual path, and which real path a packet takes is decided here.
//
//     endpoint_beast.cpp    the socket, dialling, accepting, the public Endpoint
//     connection_beast.cpp  ngtcp2 events, flushing, timers, streams and handles
//     paths_beast.cpp       path probing, hole punching, the active path
//     relay_client_beast.cpp  links to relay servers
#pragma once

#include <ifaddrs.h>
#include <pthread.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <array>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sodium.h>

#include "core/net/transport/ngtcp2_shim.hpp"
#include "core/net/transport/relay_protocol.hpp"
#include "core/net/transport/tls.hpp"
#include "core/net/transport/transport.hpp"
#include "core/util/on_strand.hpp"
#include "core/util/signal.hpp"

namespace tervik::transport {

namespace asio = boost::asio;
// The executor of an endpoint's thread. (Named for what it guarantees:
// handlers on it never run concurrently.)
using Strand = asio::io_context::executor_type;

namespace detail {

// An io_context with one thread of its own, for one endpoint. The last
// owner may let go of it on that very thread (from inside one of its
// handlers); the thread then finishes by itself and frees the io_context
// once run() has returned.
class Engine {
 public:
  Engine() : core_(new Core), guard_(core_->io.get_executor()) {
    Core* core = core_;
    thread_ = std::thread([core] {
      pthread_setname_np(pthread_self(), "tervik-quic");
      core->io.run();
      if (core->orphaned.load()) delete core;
    });
  }
  ~Engine() {
    guard_.reset();
    core_->io.stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      core_->orphaned.store(true);
      thread_.detach();
    } else {
      thread_.join();
      delete core_;
    }
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Strand executor() { return core_->io.get_executor(); }

 private:
  struct Core {
    asio::io_context io{1};
    std::atomic<bool> orphaned{false};
  };
  Core* core_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

constexpr std::uint64_t STREAM_WINDOW = 8 * 1024 * 1024;  // bytes, receive window per stream
constexpr std::uint64_t CONN_WINDOW = 32 * 1024 * 1024;   // bytes, receive window per connection
// Concurrent streams the peer may open: room for thousands of tunnels
// between two machines (a stream costs nothing until it is opened).
constexpr std::uint64_t MAX_STREAMS = 16384;
constexpr std::size_t SEND_BUFFER_LIMIT = 8 * 1024 * 1024;  // bytes queued but unacknowledged per stream
constexpr std::size_t SEND_CHUNK = 64 * 1024;               // bytes, largest send buffer piece
constexpr std::size_t MIN_SEND_CHUNK = 4096;                // bytes, smallest send buffer piece
constexpr std::size_t CALLER_COPY_MIN = 32 * 1024;          // bytes, writes and reads copied on the caller's thread
constexpr std::size_t CALLER_COPY_SLICE = 1024 * 1024;      // bytes copied per hop onto the endpoint's thread
constexpr std::size_t RECV_BLOCK = 64 * 1024;               // bytes, receive buffer piece
constexpr std::size_t STANDARD_UDP_PAYLOAD = 1452;          // bytes, for paths of unknown MTU
constexpr std::size_t BATCH_BYTES = 65000;                  // bytes per GSO send call
constexpr std::size_t BATCH_SEGMENTS = 64;                  // datagrams per GSO send call
constexpr std::size_t FLUSH_BUDGET = 512 * 1024;            // bytes one flush sends before yielding
constexpr std::size_t RECV_BUFFER = 65536;                  // bytes, one (GRO) receive
constexpr unsigned RECV_MESSAGES = 8;                       // (GRO) receives per recvmmsg call
constexpr int RECV_BATCH = 16;                              // recvmmsg calls per wake-up
constexpr std::size_t MAX_PENDING_INCOMING = 256;           // handshakes queued for accept
constexpr int SOCKET_BUFFER = 8 * 1024 * 1024;              // bytes, kernel socket buffers
constexpr std::size_t MAX_IOV = 16;                         // buffer pieces per packet write
constexpr std::size_t POOL_BLOCKS = 32;                     // spare 64 KiB buffers a connection keeps
// Stateless resets sent per second at most (a burst of RESET_BURST first):
// each answers a packet for a connection this endpoint does not know.
constexpr double RESET_RATE = 32.0;
constexpr double RESET_BURST = 32.0;
// A reset answers only packets at least this long (it must be shorter than
// the packet that caused it, so that two endpoints cannot bounce resets).
constexpr std::size_t RESET_TRIGGER_MIN = quic::MIN_STATELESS_RESET + 1;  // bytes
constexpr std::size_t RESET_SIZE_MAX = 48;                                // bytes
// Ack-eliciting packets received before an ACK goes out at once (later
// ones wait for the ACK delay); fewer ACKs save the bulk sender much work.
constexpr std::size_t ACK_THRESHOLD = 10;  // packets

// Relays and paths.
// Room a relay needs around a relayed packet: the key and the outer
// packet's header, tag and DATAGRAM frame header.
constexpr std::size_t RELAY_OVERHEAD = 32 + 1 + 16 + 4 + 16 + 3;  // bytes
// Largest packet of a connection that may run through a relay.
constexpr std::size_t RELAY_INNER_PAYLOAD = STANDARD_UDP_PAYLOAD - RELAY_OVERHEAD;  // bytes
// It fits a plain relayed datagram of a binding as well.
static_assert(RELAY_PLAIN_HEADER + RELAY_INNER_PAYLOAD <= STANDARD_UDP_PAYLOAD);
// Largest DATAGRAM frame a relay connection takes.
constexpr std::size_t RELAY_MAX_DATAGRAM = 65535;  // bytes
// Datagrams queued on one relay connection before new ones are dropped.
// Small on purpose: the connections inside see a full queue as loss and
// slow down; a deep one only adds delay (4 MiB held several hundred ms,
// and the receive windows then capped what a relayed stream carried).
constexpr std::size_t RELAY_QUEUE_BYTES = 256 * 1024;  // bytes
// A relay link notices a dead relay within this time, and pings that often.
constexpr std::chrono::milliseconds RELAY_IDLE_TIMEOUT{6000};
constexpr std::chrono::milliseconds RELAY_KEEP_ALIVE{1500};
// Reconnecting to a relay: the first wait and the longest.
constexpr std::chrono::milliseconds RELAY_RETRY_MIN{200};
constexpr std::chrono::milliseconds RELAY_RETRY_MAX{5000};
// A relay whose name does not resolve is looked up again after this long
// (or at once after a network change).
constexpr std::chrono::milliseconds RELAY_RESOLVE_RETRY{30000};
// A relay that has not answered a lookup in this time counts as not knowing.
constexpr std::chrono::milliseconds RELAY_LOOKUP_TIMEOUT{3000};
// Punching: pings to each candidate address, one every PUNCH_INTERVAL.
constexpr int PUNCH_PINGS = 30;
constexpr std::chrono::milliseconds PUNCH_INTERVAL{100};
// A working direct path is pinged this often while a relay is the fallback
// (keeping NAT mappings open); this many pings in a row without an answer
// (and no packet from it) make it count as failed.
constexpr std::chrono::milliseconds PATH_PING_INTERVAL{1000};
constexpr int PATH_DEAD_AFTER = 4;  // pings
// A path that carried packets this recently counts as active.
constexpr std::uint64_t PATH_ACTIVE_NS = 3'000'000'000ull;  // 3 s
// Addresses a relay passed on before the connection existed stay usable this long.
constexpr std::uint64_t PUNCH_HINT_LIFETIME_NS = 10'000'000'000ull;  // 10 s
// Punches asked for at most this often per connection.
constexpr std::uint64_t PUNCH_MIN_GAP_NS = 2'000'000'000ull;  // 2 s

inline std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline std::uint64_t to_ns(std::chrono::milliseconds ms) { return static_cast<std::uint64_t>(ms.count()) * 1000000ull; }

inline TransportError cancelled_error() {
  return TransportError(TransportError::Kind::cancelled, "operation cancelled");
}

// A wake-up for coroutines on the strand (core/util/signal.hpp): wait()
// suspends until notify() or cancellation (which throws `cancelled`). A
// notify() with nobody waiting costs nothing (data paths call it for every
// packet).
struct ThrowCancelled {
  [[noreturn]] void operator()() const { throw cancelled_error(); }
};
using Signal = BasicSignal<ThrowCancelled>;

inline std::string cid_key(std::span<const std::uint8_t> cid) {
  return std::string(reinterpret_cast<const char*>(cid.data()), cid.size());
}

// Connection ids as map keys, looked up without a copy per packet.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view cid) const noexcept { return std::hash<std::string_view>{}(cid); }
};

inline std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  randombytes_buf(v.data(), n);
  return v;
}

// The one path ngtcp2 sees for every connection ([100::1]:1 to [100::2]:2,
// in the discard-only prefix): real paths are chosen below it.
inline quic::Addr make_virtual_addr(std::uint8_t n) {
  quic::Addr a;
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(n);
  s6->sin6_addr.s6_addr[0] = 0x01;
  s6->sin6_addr.s6_addr[15] = n;
  a.len = sizeof(sockaddr_in6);
  return a;
}
inline const quic::Addr& virtual_local() {
  static const quic::Addr a = make_virtual_addr(1);
  return a;
}
inline const quic::Addr& virtual_remote() {
  static const quic::Addr a = make_virtual_addr(2);
  return a;
}

// SocketAddress <-> sockaddr. On a dual-stack IPv6 socket IPv4 peers are
// written as IPv4-mapped IPv6 addresses.
inline quic::Addr to_addr(const SocketAddress& a, bool v6_socket) {
  quic::Addr out;
  if (a.is_ipv6() || v6_socket) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port());
    if (a.is_ipv6()) {
      std::memcpy(&s6->sin6_addr, a.ip_bytes().data(), 16);
    } else {
      std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      std::memcpy(mapped + 12, a.ip_bytes().data(), 4);
      std::memcpy(&s6->sin6_addr, mapped, 16);
    }
    out.len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port());
    std::memcpy(&s4->sin_addr, a.ip_bytes().data(), 4);
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

// The address part of `a` as Asio writes it.
inline asio::ip::address to_asio_address(const SocketAddress& a) {
  if (a.is_ipv6()) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), a.ip_bytes().data(), 16);
    return asio::ip::address_v6(bytes);
  }
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), a.ip_bytes().data(), 4);
  return asio::ip::address_v4(bytes);
}

inline SocketAddress from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&s6->sin6_addr);
    static constexpr std::uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, MAPPED, 12) == 0) {
      return SocketAddress::from_bytes(std::span(b + 12, 4), ntohs(s6->sin6_port));
    }
    return SocketAddress::from_bytes(std::span(b, 16), ntohs(s6->sin6_port));
  }
  auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
  return SocketAddress::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(&s4->sin_addr), 4),
                                   ntohs(s4->sin_port));
}

inline std::string describe_peer_close(const quic::CloseInfo& info) {
  if (info.code >= 0x100 && info.code <= 0x1ff) {
    return fmt::format("peer refused the handshake (TLS alert {})", info.code - 0x100);
  }
  if (info.code == 0) return info.reason.empty() ? "closed by peer" : info.reason;
  return info.reason.empty() ? fmt::format("peer reported error 0x{:x}", info.code)
                             : fmt::format("peer reported error 0x{:x}: {}", info.code, info.reason);
}

struct EndpointState;

struct StreamState {
  std::shared_ptr<ConnState> conn;
  std::int64_t id = -1;
  Signal send_signal;
  Signal recv_signal;

  // Sending: the buffer holds bytes [chunks_base, queued); the first `sent`
  // bytes went to ngtcp2, the first `acked` bytes were acknowledged. ngtcp2
  // keeps pointers into the chunks until acknowledgement, so a chunk never
  // grows past the capacity it was given.
  std::deque<std::vector<std::uint8_t>> chunks;
  std::uint64_t chunks_base = 0;
  // Cursor: chunks[send_idx] (at stream offset send_base) holds the first
  // unsent byte, or is the last chunk, which may still grow.
  std::size_t send_idx = 0;
  std::uint64_t send_base = 0;
  std::uint64_t queued = 0;
  std::uint64_t sent = 0;
  std::uint64_t acked = 0;
  std::atomic<std::uint64_t> acked_shown{0};  // `acked` for other threads
  bool fin_requested = false;
  bool fin_sent = false;
  bool reset_sent = false;
  std::optional<std::uint64_t> stopped_code;
  std::int32_t priority = 0;
  bool scheduled = false;
  bool blocked = false;
  // ngtcp2 0.12 reports a peer's STOP_SENDING to nobody; a writer that waits
  // has its stream probed after each packet (a write that finds the stream
  // shut means the peer stopped it).
  bool waiting_writer = false;
  bool probe = false;

  // Receiving.
  std::deque<std::vector<std::uint8_t>> rbuf;
  std::size_t rbuf_pos = 0;  // consumed bytes of rbuf.front()
  std::size_t rbuf_bytes = 0;
  bool recv_fin = false;
  std::optional<std::uint64_t> reset_code;
  bool read_stopped = false;

  bool closed = false;  // ngtcp2 is done with the stream

  StreamState(std::shared_ptr<ConnState> c, std::int64_t i, const Strand& strand)
      : conn(std::move(c)), id(i), send_signal(strand), recv_signal(strand) {}

  bool has_pending() const {
    return !reset_sent && !stopped_code && !closed && (sent < queued || (fin_requested && !fin_sent) || probe);
  }
};

// Spare stream buffers of one size (SEND_CHUNK, RECV_BLOCK). A bulk
// transfer frees and allocates such buffers all the time; handing them back
// here keeps the allocator from returning the memory to the system and
// faulting it in again page by page. Callers' threads take and give buffers
// too (they copy large writes and reads themselves), hence the lock.
class BlockPool {
 public:
  static constexpr std::size_t BLOCK = SEND_CHUNK;  // bytes
  static_assert(RECV_BLOCK == BLOCK);

  // An empty buffer with room for `capacity` bytes.
  std::vector<std::uint8_t> take(std::size_t capacity) {
    if (capacity == BLOCK) {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    std::vector<std::uint8_t> b;
    b.reserve(capacity);
    return b;
  }
  // Keeps `b` for reuse when it has the pooled size and there is room.
  void give(std::vector<std::uint8_t>&& b) {
    if (b.capacity() != BLOCK) return;
    b.clear();
    std::lock_guard lock(mu_);
    if (free_.size() >= POOL_BLOCKS) return;
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> free_;
};

struct RelayLink;

// One way to the peer of a connection. ngtcp2 sees one fixed virtual path;
// each packet goes out on the connection's active path.
struct PathState {
  enum class Kind { direct, relay };
  Kind kind = Kind::direct;
  SocketAddress addr;               // direct: the peer's address; relay: the relay server's
  quic::Addr sa;                    // direct: `addr` as the socket takes it
  std::shared_ptr<RelayLink> link;  // relay: the link to the relay server
  // Direct: the peer answered from this address (a pong, or a packet of the
  // connection); a path whose pings go unanswered loses it again.
  bool confirmed = false;
  std::uint64_t last_rx_ns = 0;              // last packet of the connection or pong from it
  std::uint64_t last_tx_ns = 0;              // last packet sent on it
  std::array<std::uint8_t, 16> challenge{};  // of the last ping sent
  std::uint64_t ping_sent_ns = 0;            // 0: no ping outstanding
  int unanswered = 0;                        // pings in a row without a pong or a packet
  int punch_pings = 0;                       // pings still to send in a punching burst
  std::uint64_t rtt_ns = 0;                  // from the last pong
};

struct ConnState : quic::ConnEvents, std::enable_shared_from_this<ConnState> {
  enum class Phase { handshaking, established, closed };

  std::shared_ptr<EndpointState> ep;
  const Strand& strand;
  std::unique_ptr<quic::QuicConn> q;
  bool server = false;
  std::optional<PublicKey> expected_key;
  std::optional<PublicKey> verified_key;
  PublicKey remote_key{};
  // The peer's key as a relay names it (known before the handshake for
  // relayed connections: the dialled key, or the sender of an Initial).
  std::optional<PublicKey> relay_peer;
  SocketAddress remote_sa;  // the active path's address
  std::string alpn;

  // Paths (paths_beast.cpp). `active` indexes `paths` (-1: none).
  std::vector<PathState> paths;
  int active = -1;
  asio::steady_timer path_timer;
  bool path_timer_armed = false;
  std::uint64_t last_punch_ns = 0;  // when a punch was last asked for

  // Datagrams (relay links and the relay server's clients).
  std::function<void(std::span<const std::uint8_t>)> datagram_sink;
  std::deque<std::vector<std::uint8_t>> dgram_out;
  std::size_t dgram_out_bytes = 0;
  std::vector<std::string> cids;
  Phase phase = Phase::handshaking;
  std::string failure;  // why the handshake failed, in our words

  asio::steady_timer timer;
  std::uint64_t timer_at = UINT64_MAX;
  std::uint64_t timer_gen = 0;
  bool flush_posted = false;
  bool touched = false;
  std::uint64_t keep_alive_ns = 0;  // PING interval once established (0: none)

  BlockPool pool;  // buffers for the streams
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::map<std::int32_t, std::deque<std::shared_ptr<StreamState>>, std::greater<>> sched;
  std::deque<std::shared_ptr<StreamState>> incoming_streams;
  std::vector<std::shared_ptr<StreamState>> waiting_writers;
  Signal state_signal;
  Signal streams_signal;
  std::shared_ptr<Signal> dial_signal;

  std::atomic<int> handles{0};
  std::atomic<std::uint64_t> rtt_ns{0};
  std::atomic<std::uint64_t> last_heard_ns{0};  // last authentic packet of the peer
  // Its packets fit inside a relay's datagram, so a relay path can carry it.
  bool relay_capable = false;
  // The relay a dialled connection was offered (its fallback path).
  std::shared_ptr<RelayLink> fallback_link;
  mutable std::mutex mu;
  std::optional<CloseReason> close_reason;  // guarded by mu
  std::vector<PathInfo> paths_snapshot;     // guarded by mu

  ConnState(std::shared_ptr<EndpointState> e, const Strand& s);

  bool is_closed() const { return phase == Phase::closed; }

  std::optional<CloseReason> reason_copy() const {
    std::lock_guard lock(mu);
    return close_reason;
  }

  TransportError closed_error() const {
    auto r = reason_copy();
    if (!r) return TransportError(TransportError::Kind::closed, "connection closed");
    auto kind = r->kind == CloseReason::Kind::timed_out    ? TransportError::Kind::timed_out
                : r->kind == CloseReason::Kind::peer_reset ? TransportError::Kind::peer_reset
                                                           : TransportError::Kind::closed;
    return TransportError(kind, fmt::format("connection lost: {}", r->to_string()), r->code);
  }

  std::shared_ptr<StreamState> find_stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  std::shared_ptr<StreamState> new_stream(std::int64_t id) {
    auto s = std::make_shared<StreamState>(shared_from_this(), id, strand);
    streams.emplace(id, s);
    return s;
  }

  // The stream itself, for ngtcp2's per-packet events: `streams` owns it
  // and those handlers neither remove it nor keep it, so they take no
  // reference (a shared_ptr copy per packet costs two atomic operations on
  // a count that the reader's thread touches too).
  StreamState* stream_ptr(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // The stream of an event, opened when the peer starts it; owned by `streams`.
  StreamState* stream_for_event(std::int64_t id) {
    if (auto* s = stream_ptr(id)) return s;
    if (q && !q->is_local_stream(id) && !is_closed()) {
      auto s = new_stream(id);
      incoming_streams.push_back(s);
      streams_signal.notify();
      return s.get();
    }
    return nullptr;
  }

  void schedule(const std::shared_ptr<StreamState>& s) {
    if (s->scheduled || s->blocked || !s->has_pending()) return;
    sched[s->priority].push_back(s);
    s->scheduled = true;
  }

  void unschedule(const std::shared_ptr<StreamState>& s) {
    if (!s->scheduled) return;
    auto it = sched.find(s->priority);
    if (it != sched.end()) {
      auto& dq = it->second;
      dq.erase(std::remove(dq.begin(), dq.end(), s), dq.end());
      if (dq.empty()) sched.erase(it);
    }
    s->scheduled = false;
  }

  std::shared_ptr<StreamState> pick_stream() {
    for (auto it = sched.begin(); it != sched.end();) {
      auto& dq = it->second;
      while (!dq.empty()) {
        auto s = dq.front();
        if (s->has_pending() && !s->blocked) return s;
        dq.pop_front();
        s->scheduled = false;
      }
      it = sched.erase(it);
    }
    return nullptr;
  }

  // After a write from `s` (the front of its queue): move it to the back, or
  // drop it when it has nothing more.
  void rotate(const std::shared_ptr<StreamState>& s) {
    auto it = sched.find(s->priority);
    if (it == sched.end()) return;
    auto& dq = it->second;
    if (dq.empty() || dq.front() != s) return;
    if (s->has_pending() && !s->blocked) {
      if (dq.size() > 1) {
        auto front = std::move(dq.front());  // moved, not copied: no count change
        dq.pop_front();
        dq.push_back(std::move(front));
      }
    } else {
      dq.pop_front();
      s->scheduled = false;
    }
    if (dq.empty()) sched.erase(it);
  }

  // --- events from ngtcp2 ---
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override {
    StreamState* s = stream_for_event(id);
    if (!s) return;
    if (s->read_stopped) {
      if (!data.empty()) q->extend_stream_window(id, data.size());
      return;
    }
    std::size_t off = 0;
    while (off < data.size()) {
      if (s->rbuf.empty() || s->rbuf.back().size() == s->rbuf.back().capacity()) {
        s->rbuf.push_back(pool.take(RECV_BLOCK));
      }
      auto& back = s->rbuf.back();
      std::size_t n = std::min(data.size() - off, back.capacity() - back.size());
      back.insert(back.end(), data.data() + off, data.data() + off + n);
      off += n;
    }
    s->rbuf_bytes += data.size();
    if (fin) s->recv_fin = true;
    s->recv_signal.notify();
  }
  void on_stream_acked(std::int64_t id, std::uint64_t acked_end) override {
    StreamState* s = stream_ptr(id);
    if (!s) return;
    s->acked = std::max(s->acked, acked_end);
    s->acked_shown.store(s->acked, std::memory_order_relaxed);
    while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked &&
           s->chunks_base + s->chunks.front().size() <= s->sent) {
      std::size_t len = s->chunks.front().size();
      s->chunks_base += len;
      pool.give(std::move(s->chunks.front()));
      s->chunks.pop_front();
      if (s->send_idx > 0) {
        --s->send_idx;
      } else {
        s->send_base += len;
      }
    }
    s->send_signal.notify();
  }
  void on_stream_closed(std::int64_t id, std::uint64_t app_error) override {
    auto s = find_stream(id);
    if (!s) return;
    if (!s->reset_sent && !s->stopped_code && !(s->fin_sent && s->acked >= s->queued)) {
      s->stopped_code = app_error;  // the peer stopped it and ngtcp2 reset it
    }
    s->closed = true;
    unschedule(s);
    streams.erase(id);
    if (!q->is_local_stream(id)) q->extend_max_streams(1);
    s->send_signal.notify();
    s->recv_signal.notify();
  }
  void on_stream_reset(std::int64_t id, std::uint64_t code) override {
    StreamState* s = stream_for_event(id);
    if (!s) return;
    s->reset_code = code;
    s->recv_signal.notify();
  }
  // Called when this side stops reading; nothing to do.
  void on_stream_stop_sending(std::int64_t, std::uint64_t) override {}
  void on_stream_credit(std::int64_t id) override {
    auto s = find_stream(id);
    if (!s) return;
    s->blocked = false;
    schedule(s);
  }
  void on_streams_available() override { streams_signal.notify(); }
  void on_handshake_completed() override;
  bool on_verify_peer(std::span<const std::uint8_t> spki) override {
    auto key = key_from_spki(spki);
    if (!key) {
      failure = "peer did not present an Ed25519 key";
      return false;
    }
    if (expected_key && *key != *expected_key) {
      failure = fmt::format("peer presented key {} instead of {}", short_key(*key), short_key(*expected_key));
      return false;
    }
    if (relay_peer && *key != *relay_peer) {
      failure = fmt::format("peer presented key {} instead of the relayed sender {}", short_key(*key),
                            short_key(*relay_peer));
      return false;
    }
    verified_key = *key;
    return true;
  }
  void on_new_cid(std::span<const std::uint8_t> cid) override;
  void on_retired_cid(std::span<const std::uint8_t> cid) override;

  void on_datagram(std::span<const std::uint8_t> data) override {
    if (datagram_sink) datagram_sink(data);
  }

  // --- driving ---
  // A packet that came on the direct path `from` (nullptr: through `link`).
  void on_packet(std::span<const std::uint8_t> data, const SocketAddress* from, RelayLink* link);
  // Queues a DATAGRAM frame (dropped when the queue is full).
  void queue_datagram(std::vector<std::uint8_t>&& d);
  void flush();
  // Sends packets of the connection (`seg` bytes each, the last may be
  // shorter) on the active path; false when the socket is full and the
  // batch was parked.
  bool transmit(const std::uint8_t* data, std::size_t len, std::size_t seg);

  // --- paths (paths_beast.cpp) ---
  PathState* active_path() { return active >= 0 ? &paths[static_cast<std::size_t>(active)] : nullptr; }
  // The direct path to `addr`, added when missing (unconfirmed).
  PathState& direct_path(const SocketAddress& addr);
  // The relay path through `link`, added when missing.
  PathState& relay_path(const std::shared_ptr<RelayLink>& link);
  bool has_relay_path() const;
  // Picks the active path: a confirmed direct path, else the relay, else the
  // first direct one (a dial in progress).
  void choose_path();
  // An authentic packet came on a path at `now` (now_ns()).
  void note_rx(const SocketAddress* from, RelayLink* link, std::uint64_t now);
  // Starts a punching burst of pings to `addrs`.
  void punch(const std::vector<SocketAddress>& addrs);
  // Asks the relay to coordinate a punch, when this connection has a relay
  // path and no working direct one.
  void request_punch();
  void arm_path_timer(std::chrono::milliseconds after);
  void on_path_timer();
  std::vector<PathInfo> path_info() const;
  // Refreshes paths_snapshot.
  void publish_paths();
  void schedule_flush();
  void arm_timer();
  void on_timer();
  void close(std::uint64_t code, std::string_view reason);
  // The peer answered with a stateless reset: it no longer knows the
  // connection (it restarted), so the connection ends at once.
  void on_peer_reset();
  // After the active path changed: a PING on the new path, so that the peer
  // answers and what was lost on the old one is sent again at once instead
  // of at the next (backed-off) probe time-out.
  void nudge();
  // Gives an established connection without a relay path the relay it was
  // dialled through, or looks the peer up at this endpoint's relays, so that
  // a direct path that dies has a relay to fall back on.
  void add_fallback_relay();
  // Watches the active direct path with pings when a relay path is there
  // to fall back on.
  void watch_active_path();
  void fail_fatal();
  void retire(CloseReason reason);
  void release_handle();
};

// How an endpoint's engine differs from a peer endpoint's (the relay
// server's endpoint takes datagrams from every client).
struct EngineOptions {
  bool relay_server = false;
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  // First, so that it goes last: the socket and timers below belong to it.
  std::unique_ptr<Engine> engine;
  Strand strand;
  asio::ip::udp::socket sock;
  EndpointOptions opts;
  EngineOptions engine_opts;
  PublicKey id{};
  TlsIdentity tls;
  quic::Addr local;
  SocketAddress bound;
  bool v6_socket = false;
  bool gso_ok = TERVIK_LINUX_API;  // UDP segmentation offload (Linux only)
  std::atomic<bool> closed{false};

  std::unordered_map<std::string, std::shared_ptr<ConnState>, CidHash, std::equal_to<>> by_cid;
  std::unordered_set<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> incoming;
  Signal incoming_signal;
  std::size_t handshaking_servers = 0;

  std::vector<std::uint8_t> txbuf;
  std::vector<std::uint8_t> rxbuf;
  // A batch the socket would not take yet, and who waits to send after it.
  std::vector<std::uint8_t> pending_tx;
  std::size_t pending_seg = 0;
  quic::Addr pending_to;
  bool tx_blocked = false;
  std::vector<std::weak_ptr<ConnState>> waiting_flush;

  std::mt19937_64 drop_rng;
  std::uniform_real_distribution<double> drop_dist{0.0, 1.0};

  // Stateless resets (endpoint_beast.cpp): the key their tokens derive from
  // (from the machine key, so a restarted endpoint has the same), and the
  // budget that limits how many go out.
  quic::ResetKey reset_key{};
  double reset_budget = RESET_BURST;
  std::uint64_t reset_budget_ns = 0;

  std::atomic<std::uint64_t> datagrams_sent{0}, datagrams_received{0}, send_calls{0}, recv_calls{0}, dropped{0},
      relayed_sent{0}, relayed_received{0}, probes_sent{0}, relayed_plain_sent{0}, relayed_plain_received{0};

  // The relay server's: takes what one receive brought when it starts as a
  // plain relayed datagram (RELAY_PLAIN_SEND), `n` bytes from `from` in
  // segments of `seg` (relay_server_beast.cpp). It may rewrite them in
  // place, and hands the segments that are no such datagram (a QUIC packet
  // may start so) to handle_datagram.
  std::function<void(std::uint8_t* data, std::size_t n, std::size_t seg, const quic::Addr& from,
                     std::vector<std::shared_ptr<ConnState>>& touched)>
      plain_relay_sink;

  // Relays (relay_client_beast.cpp): the links of the endpoint's own relay
  // choice (the first is the home relay), and links made to reach peers
  // registered elsewhere.
  std::vector<std::shared_ptr<RelayLink>> relays;
  std::vector<std::shared_ptr<RelayLink>> extra_relays;
  Signal online_signal;
  // Addresses a relay passed on for a punch before the connection existed.
  struct PunchHint {
    std::vector<SocketAddress> addrs;
    std::uint64_t at_ns = 0;
  };
  std::map<PublicKey, PunchHint> punch_hints;
  // What Endpoint::address reads from other threads, refreshed on this one.
  struct Snapshot {
    std::vector<SocketAddress> observed;
    std::string home_relay;
  };
  mutable std::mutex snapshot_mu;
  Snapshot snapshot;  // guarded by snapshot_mu
  void publish_snapshot();
  // Outside addresses the gateway maps to our port; guarded by snapshot_mu.
  std::vector<SocketAddress> mapped;

  EndpointState(EndpointOptions o, EngineOptions e)
      : engine(std::make_unique<Engine>()),
        strand(engine->executor()),
        sock(strand),
        opts(std::move(o)),
        engine_opts(e),
        id(public_key_of(opts.secret_key)),
        tls(opts.secret_key),
        incoming_signal(strand),
        txbuf(BATCH_BYTES + 70000),
        rxbuf(RECV_BUFFER * RECV_MESSAGES),
        drop_rng(opts.test_drop_seed),
        online_signal(strand) {
    // The reset key is a one-way function of the machine key's seed.
    static constexpr char RESET_KEY_CONTEXT[] = "tervik/transport/stateless-reset/v1";
    crypto_generichash(reset_key.data(), reset_key.size(), reinterpret_cast<const unsigned char*>(RESET_KEY_CONTEXT),
                       sizeof RESET_KEY_CONTEXT - 1, opts.secret_key.data(), 32);
    // The TLS credentials hold the key from here on; no other copy stays.
    sodium_memzero(opts.secret_key.data(), opts.secret_key.size());
  }

  std::size_t payload_for(const SocketAddress& remote) const {
    if (remote.is_loopback() && opts.loopback_udp_payload > STANDARD_UDP_PAYLOAD) {
      return std::min<std::size_t>(opts.loopback_udp_payload, 65527 - 8);
    }
    return STANDARD_UDP_PAYLOAD;
  }

  bool relays_enabled() const { return opts.relay.kind != RelayMode::Kind::disabled; }
  // The largest UDP payload of a connection: relay-capable connections keep
  // their packets small enough to travel inside a relay's datagram.
  std::size_t conn_payload(const SocketAddress& remote, bool relayed) const;

  void open_socket();
  boost::asio::awaitable<void> recv_loop();
  void handle_datagram(std::span<const std::uint8_t> data, const quic::Addr& from,
                       std::vector<std::shared_ptr<ConnState>>& touched);
  // A datagram that belongs to no connection: a stateless reset of one of
  // ours (from `from`, or relayed from `sender` through `link`), or a packet
  // for a connection this endpoint does not know, answered with a reset.
  void handle_unroutable(std::span<const std::uint8_t> data, const quic::Addr* from, const SocketAddress* from_sa,
                         const std::shared_ptr<RelayLink>& link, const PublicKey* sender);
  // A packet that a relay passed on from `sender` (its connection goes
  // into `touched`, when given, else flushes soon).
  void handle_relayed(const std::shared_ptr<RelayLink>& link, const PublicKey& sender,
                      std::span<const std::uint8_t> packet, std::vector<std::shared_ptr<ConnState>>* touched = nullptr);
  // A datagram that starts as a plain one from a relay (RELAY_PLAIN_DELIVER):
  // taken only from a relay that bound this endpoint, with the binding's
  // token; false for anything else, which may be a QUIC packet (ngtcp2
  // greases the fixed bit: a packet's first byte may be anything).
  bool handle_plain_delivery(std::span<const std::uint8_t> data, const quic::Addr& from,
                             std::vector<std::shared_ptr<ConnState>>& touched);
  // A connection; its first path is `first` (direct) or `link` (relay).
  struct ConnSpec {
    bool server = false;
    std::optional<SocketAddress> direct;
    std::shared_ptr<RelayLink> link;
    std::optional<PublicKey> relay_peer;
    std::vector<std::uint8_t> dcid;
    std::vector<std::uint8_t> original_dcid;
    std::uint32_t version = 0;
    std::string alpn;
    bool datagrams = false;  // DATAGRAM frames on (relay connections)
    std::optional<std::chrono::milliseconds> idle_timeout, keep_alive;
  };
  std::shared_ptr<ConnState> create_conn(const ConnSpec& spec);

  // Probes (paths_beast.cpp): pings and pongs between endpoints' sockets.
  void send_probe(bool pong, const quic::Addr& to, std::span<const std::uint8_t, 16> challenge);
  void handle_probe(std::span<const std::uint8_t> data, const quic::Addr& from);
  static bool is_probe(std::span<const std::uint8_t> data);
  void on_punch_to(const PublicKey& key, const std::vector<SocketAddress>& addrs);

  // Relays (relay_client_beast.cpp).
  void start_relays();
  bool reachable_from_here(const std::string& url) const;
  std::shared_ptr<RelayLink> link_for(const std::string& url);
  RelayLink* home_relay() const;
  std::vector<SocketAddress> observed_addresses() const;
  // This endpoint's local socket addresses (interfaces with the bound port).
  std::vector<SocketAddress> local_addresses() const;
  // What the relays are told: the mapped addresses, then the local ones
  // but loopback, at most MAX_PUBLISHED_ADDRS.
  std::vector<std::string> published_addresses() const;
  void network_changed();
  bool send_batch(const quic::Addr& to, const std::uint8_t* data, std::size_t len, std::size_t seg);
  void start_tx_wait();
  void close_all();
};

// A client's link to one relay server (relay_client_beast.cpp): a QUIC
// connection with one control stream, dialled again whenever it drops.
// Relayed packets go as plain datagrams from the endpoint's socket while the
// relay has bound this client, else in DATAGRAM frames on the connection.
struct RelayLink : std::enable_shared_from_this<RelayLink> {
  std::string url;
  std::string host;
  std::uint16_t quic_port = RELAY_QUIC_PORT;
  std::shared_ptr<ConnState> conn;  // while connected
  SendStream control;               // its control stream
  bool registered = false;          // the relay has welcomed us on `conn`
  std::optional<SocketAddress> observed;
  SocketAddress server;  // the relay's QUIC address (once resolved)
  quic::Addr server_sa;  // `server` as the socket takes it
  // The binding the relay granted on `conn` (none: DATAGRAM frames).
  std::optional<RelayToken> token;
  bool rebinding = false;               // a new hello is out: frames until its welcome
  EndpointState* owner = nullptr;       // set by run(); the endpoint owns the link
  std::vector<std::uint8_t> plain_buf;  // plain datagrams being sent
  // Packets for the relay while the link is not up yet: sent once it is.
  std::deque<std::vector<std::uint8_t>> held;
  std::size_t held_bytes = 0;
  std::uint64_t next_lookup = 1;
  std::map<std::uint64_t, RelayFound> found;
  Signal lookup_signal;
  asio::steady_timer retry_timer;
  std::chrono::milliseconds backoff = RELAY_RETRY_MIN;

  RelayLink(std::string u, const Strand& s);

  boost::asio::awaitable<void> run(std::shared_ptr<EndpointState> ep);
  // Sends a control message (dropped while the link is down).
  void send(const RelayMessage& message);
  // Relays packets (`seg` bytes each) to the client `to`; false when the
  // socket is full and the packets were parked (as send_batch).
  bool relay_packets(const PublicKey& to, const std::uint8_t* data, std::size_t len, std::size_t seg);
  // The same as plain datagrams on the binding.
  bool send_plain(const PublicKey& to, const std::uint8_t* data, std::size_t len, std::size_t seg);
  // What the relay knows of `key`; nothing when the link is down or the
  // relay does not answer in time.
  boost::asio::awaitable<std::optional<RelayFound>> lookup(const PublicKey& key);
};

// What the transport's own files reach behind the public handles.
struct Access {
  static Connection connection(std::shared_ptr<ConnState> c) { return Connection(std::move(c)); }
  static const std::shared_ptr<ConnState>& state(const Connection& c) { return c.state_; }
  static const std::shared_ptr<EndpointState>& state(const Endpoint& e) { return e.state_; }
  static Endpoint endpoint(std::shared_ptr<EndpointState> e) { return Endpoint(std::move(e)); }
};

// Reads one relay control frame.
boost::asio::awaitable<RelayMessage> read_relay_message(RecvStream& recv);

// Binds an endpoint with engine options (the relay server's).
boost::asio::awaitable<Endpoint> bind_endpoint(const EndpointOptions& options, EngineOptions engine);

inline bool is_probe(std::span<const std::uint8_t> data) { return EndpointState::is_probe(data); }

// Runs `f` (a coroutine function) on `strand` and resumes the caller with
// its result; cancellation of the caller reaches `f` (core/util/on_strand.hpp).
using tervik::on_strand;

// Whether the caller runs on the endpoint's thread, where a stream's state
// may be used in place.
inline bool on_endpoint_thread(const Strand& strand) noexcept { return strand.running_in_this_thread(); }

// Runs the stream operation `op` (a named coroutine function taking
// nothing) on the endpoint's thread: in place when the caller is there
// already (its waits then resume there, and the caller's cancellation
// reaches them directly), else through on_strand. `op` is consumed.
template <class F, class T = typename std::invoke_result_t<F&>::value_type>
boost::asio::awaitable<T> in_place_or_hop(const Strand& strand, F& op) {
  if (on_endpoint_thread(strand)) {
    if constexpr (std::is_void_v<T>) {
      co_await op();
      co_return;
    } else {
      co_return co_await op();
    }
  }
  if constexpr (std::is_void_v<T>) {
    co_await on_strand(strand, std::move(op));
  } else {
    co_return co_await on_strand(strand, std::move(op));
  }
}

// Waits for the stream's send side to change, with the stream probed for a
// peer's STOP_SENDING meanwhile.
inline boost::asio::awaitable<void> wait_as_writer(const std::shared_ptr<StreamState>& s) {
  auto& ww = s->conn->waiting_writers;
  ww.push_back(s);
  s->waiting_writer = true;
  try {
    co_await s->send_signal.wait();
  } catch (...) {
    ww.erase(std::remove(ww.begin(), ww.end(), s), ww.end());
    s->waiting_writer = false;
    throw;
  }
  ww.erase(std::remove(ww.begin(), ww.end(), s), ww.end());
  s->waiting_writer = false;
}

inline void check_conn(const StreamState& s) {
  if (s.conn->is_closed()) throw s.conn->closed_error();
}

}  // namespace detail
}  // namespace tervik::transport
