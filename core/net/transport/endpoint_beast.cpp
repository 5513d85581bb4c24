// The endpoint engine: one UDP socket, the connections on it and their
// streams, all driven from one thread of the endpoint's own.
//
// Every piece of mutable state below is touched only on the endpoint's
// thread (its io_context has that one thread, so nothing there needs a lock
// or crosses threads: a socket event, the flush it causes and the timers run
// back to back). Public operations hop onto it with co_spawn and resume the
// caller on its own executor; waits use `Signal`, a timer that never expires
// and is cancelled to wake its waiters.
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
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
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
#include "core/net/transport/tls.hpp"
#include "core/net/transport/transport.hpp"

namespace tervik::transport {

namespace asio = boost::asio;
// The executor of an endpoint's thread. (Named for what it guarantees:
// handlers on it never run concurrently.)
using Strand = asio::io_context::executor_type;

namespace {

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

constexpr std::uint64_t STREAM_WINDOW = 8 * 1024 * 1024;   // bytes, receive window per stream
constexpr std::uint64_t CONN_WINDOW = 32 * 1024 * 1024;    // bytes, receive window per connection
constexpr std::uint64_t MAX_STREAMS = 128;                 // concurrent streams the peer may open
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
// Ack-eliciting packets received before an ACK goes out at once (later
// ones wait for the ACK delay); fewer ACKs save the bulk sender much work.
constexpr std::size_t ACK_THRESHOLD = 10;  // packets

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t to_ns(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * 1000000ull;
}

TransportError cancelled_error() {
  return TransportError(TransportError::Kind::cancelled, "operation cancelled");
}

// A wake-up for coroutines on the strand: wait() suspends until notify() or
// cancellation (which throws `cancelled`). A notify() with nobody waiting
// costs nothing (data paths call it for every packet).
class Signal {
 public:
  explicit Signal(const Strand& strand) : timer_(strand, asio::steady_timer::time_point::max()) {}
  void notify() {
    if (waiters_ > 0) timer_.cancel();
  }
  asio::awaitable<void> wait() {
    ++waiters_;
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    --waiters_;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw cancelled_error();
  }

 private:
  asio::steady_timer timer_;
  int waiters_ = 0;  // coroutines suspended in wait()
};

std::string cid_key(std::span<const std::uint8_t> cid) {
  return std::string(reinterpret_cast<const char*>(cid.data()), cid.size());
}

// Connection ids as map keys, looked up without a copy per packet.
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view cid) const noexcept { return std::hash<std::string_view>{}(cid); }
};

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  randombytes_buf(v.data(), n);
  return v;
}

// SocketAddress <-> sockaddr. On a dual-stack IPv6 socket IPv4 peers are
// written as IPv4-mapped IPv6 addresses.
quic::Addr to_addr(const SocketAddress& a, bool v6_socket) {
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

SocketAddress from_sockaddr(const sockaddr* sa) {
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
  return SocketAddress::from_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(&s4->sin_addr), 4), ntohs(s4->sin_port));
}

std::string describe_peer_close(const quic::CloseInfo& info) {
  if (info.code >= 0x100 && info.code <= 0x1ff) {
    return fmt::format("peer refused the handshake (TLS alert {})", info.code - 0x100);
  }
  if (info.code == 0) return info.reason.empty() ? "closed by peer" : info.reason;
  return info.reason.empty() ? fmt::format("peer reported error 0x{:x}", info.code)
                             : fmt::format("peer reported error 0x{:x}: {}", info.code, info.reason);
}

}  // namespace

namespace detail {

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
    return !reset_sent && !stopped_code && !closed &&
           (sent < queued || (fin_requested && !fin_sent) || probe);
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

struct ConnState : quic::ConnEvents, std::enable_shared_from_this<ConnState> {
  enum class Phase { handshaking, established, closed };

  std::shared_ptr<EndpointState> ep;
  const Strand& strand;
  std::unique_ptr<quic::QuicConn> q;
  bool server = false;
  std::optional<PublicKey> expected_key;
  std::optional<PublicKey> verified_key;
  PublicKey remote_key{};
  SocketAddress remote_sa;
  quic::Addr remote;
  std::string alpn;
  std::vector<std::string> cids;
  Phase phase = Phase::handshaking;
  std::string failure;  // why the handshake failed, in our words

  asio::steady_timer timer;
  std::uint64_t timer_at = UINT64_MAX;
  std::uint64_t timer_gen = 0;
  bool flush_posted = false;
  bool touched = false;
  bool keep_alive_set = false;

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
  mutable std::mutex mu;
  std::optional<CloseReason> close_reason;  // guarded by mu

  ConnState(std::shared_ptr<EndpointState> e, const Strand& s);

  bool is_closed() const { return phase == Phase::closed; }

  std::optional<CloseReason> reason_copy() const {
    std::lock_guard lock(mu);
    return close_reason;
  }

  TransportError closed_error() const {
    auto r = reason_copy();
    if (!r) return TransportError(TransportError::Kind::closed, "connection closed");
    auto kind = r->kind == CloseReason::Kind::timed_out ? TransportError::Kind::timed_out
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

  std::shared_ptr<StreamState> stream_for_event(std::int64_t id) {
    if (auto s = find_stream(id)) return s;
    if (q && !q->is_local_stream(id) && !is_closed()) {
      auto s = new_stream(id);
      incoming_streams.push_back(s);
      streams_signal.notify();
      return s;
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
    dq.pop_front();
    if (s->has_pending() && !s->blocked) {
      dq.push_back(s);
    } else {
      s->scheduled = false;
    }
    if (dq.empty()) sched.erase(it);
  }

  // --- events from ngtcp2 ---
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override {
    auto s = stream_for_event(id);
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
    auto s = find_stream(id);
    if (!s) return;
    s->acked = std::max(s->acked, acked_end);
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
    auto s = stream_for_event(id);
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
      failure = fmt::format("peer presented key {} instead of {}", short_key(*key),
                            short_key(*expected_key));
      return false;
    }
    verified_key = *key;
    return true;
  }
  void on_new_cid(std::span<const std::uint8_t> cid) override;
  void on_retired_cid(std::span<const std::uint8_t> cid) override;

  // --- driving ---
  void on_packet(std::span<const std::uint8_t> data, const quic::Addr& from);
  void flush();
  void schedule_flush();
  void arm_timer();
  void on_timer();
  void close(std::uint64_t code, std::string_view reason);
  void fail_fatal();
  void retire(CloseReason reason);
  void release_handle();
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  // First, so that it goes last: the socket and timers below belong to it.
  std::unique_ptr<Engine> engine;
  Strand strand;
  asio::ip::udp::socket sock;
  EndpointOptions opts;
  PublicKey id{};
  TlsIdentity tls;
  quic::Addr local;
  SocketAddress bound;
  bool v6_socket = false;
  bool gso_ok = true;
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

  std::atomic<std::uint64_t> datagrams_sent{0}, datagrams_received{0}, send_calls{0},
      recv_calls{0}, dropped{0};

  explicit EndpointState(EndpointOptions o)
      : engine(std::make_unique<Engine>()),
        strand(engine->executor()),
        sock(strand),
        opts(std::move(o)),
        id(public_key_of(opts.secret_key)),
        tls(opts.secret_key),
        incoming_signal(strand),
        txbuf(BATCH_BYTES + 70000),
        rxbuf(RECV_BUFFER * RECV_MESSAGES),
        drop_rng(opts.test_drop_seed) {
    // The TLS credentials hold the key from here on; no other copy stays.
    sodium_memzero(opts.secret_key.data(), opts.secret_key.size());
  }

  std::size_t payload_for(const SocketAddress& remote) const {
    if (remote.is_loopback() && opts.loopback_udp_payload > STANDARD_UDP_PAYLOAD) {
      return std::min<std::size_t>(opts.loopback_udp_payload, 65527 - 8);
    }
    return STANDARD_UDP_PAYLOAD;
  }

  void open_socket();
  asio::awaitable<void> recv_loop();
  void handle_datagram(std::span<const std::uint8_t> data, const quic::Addr& from,
                       std::vector<std::shared_ptr<ConnState>>& touched);
  std::shared_ptr<ConnState> create_conn(bool server, const SocketAddress& remote_sa,
                                         const quic::Addr& remote, std::vector<std::uint8_t> dcid,
                                         std::vector<std::uint8_t> original_dcid, std::uint32_t version,
                                         std::string alpn);
  bool send_batch(const quic::Addr& to, const std::uint8_t* data, std::size_t len, std::size_t seg);
  void start_tx_wait();
  void close_all();
};

// ---------------------------------------------------------------------------
// ConnState

ConnState::ConnState(std::shared_ptr<EndpointState> e, const Strand& s)
    : ep(std::move(e)), strand(s), timer(s), state_signal(s), streams_signal(s) {}

void ConnState::on_handshake_completed() {
  if (!verified_key) {
    failure = "peer did not authenticate";
    return;
  }
  remote_key = *verified_key;
  alpn = q->alpn();
  phase = Phase::established;
  if (server && ep->handshaking_servers > 0) --ep->handshaking_servers;
  if (ep->opts.keep_alive.count() > 0) q->set_keep_alive(to_ns(ep->opts.keep_alive));
  state_signal.notify();
  if (dial_signal) dial_signal->notify();
}

void ConnState::on_new_cid(std::span<const std::uint8_t> cid) {
  auto key = cid_key(cid);
  cids.push_back(key);
  ep->by_cid[key] = shared_from_this();
}

void ConnState::on_retired_cid(std::span<const std::uint8_t> cid) {
  auto key = cid_key(cid);
  auto it = ep->by_cid.find(key);
  if (it != ep->by_cid.end() && it->second.get() == this) ep->by_cid.erase(it);
  cids.erase(std::remove(cids.begin(), cids.end(), key), cids.end());
}

void ConnState::on_packet(std::span<const std::uint8_t> data, const quic::Addr& from) {
  if (!q) return;
  switch (q->read_packet(data, ep->local, from, now_ns())) {
    case quic::ReadResult::ok:
      if (phase == Phase::handshaking && !failure.empty()) {
        fail_fatal();
        return;
      }
      for (auto& w : waiting_writers) {
        if (!w->probe && !w->stopped_code && !w->closed) {
          w->probe = true;
          schedule(w);
        }
      }
      return;
    case quic::ReadResult::draining: {
      auto info = q->close_info();
      CloseReason r;
      if (info.application) {
        r.kind = CloseReason::Kind::application;
        r.reason = info.reason;
      } else {
        r.kind = CloseReason::Kind::transport;
        r.reason = describe_peer_close(info);
      }
      r.code = info.code;
      if (phase == Phase::handshaking && failure.empty()) failure = r.to_string();
      retire(std::move(r));
      return;
    }
    case quic::ReadResult::drop:
      retire({CloseReason::Kind::transport, 0, "connection dropped"});
      return;
    case quic::ReadResult::fatal:
      fail_fatal();
      return;
  }
}

// Sends CONNECTION_CLOSE for the error ngtcp2 ran into and drops the
// connection.
void ConnState::fail_fatal() {
  if (!q) return;
  std::string text = failure.empty() ? q->last_error_text() : failure;
  if (failure.empty()) failure = text;
  std::uint8_t buf[1500];
  std::size_t n = q->write_close(buf, sizeof buf, false, 0, {}, now_ns());
  if (n > 0) ep->send_batch(remote, buf, n, n);
  retire({CloseReason::Kind::transport, 0, text});
}

void ConnState::schedule_flush() {
  if (flush_posted || !q) return;
  flush_posted = true;
  asio::post(strand, [self = shared_from_this()] {
    self->flush_posted = false;
    self->flush();
  });
}

void ConnState::flush() {
  if (!q || is_closed()) return;
  if (ep->tx_blocked) {
    ep->waiting_flush.push_back(weak_from_this());
    return;
  }
  const std::size_t max_pkt = q->max_packet_size();
  std::uint8_t* buf = ep->txbuf.data();
  std::size_t batch = 0, seg = 0, nseg = 0, total = 0;
  const std::uint64_t ts = now_ns();
  bool yielded = false;

  auto send_out = [&]() -> bool {
    if (batch == 0) return true;
    bool ok = ep->send_batch(remote, buf, batch, seg);
    batch = seg = nseg = 0;
    // Parked behind a full socket: carry on once it drains.
    if (!ok) ep->waiting_flush.push_back(weak_from_this());
    return ok;
  };

  for (;;) {
    if (nseg >= BATCH_SEGMENTS || batch + max_pkt > BATCH_BYTES) {
      if (!send_out()) break;
    }
    std::shared_ptr<StreamState> s = pick_stream();
    iovec iov[MAX_IOV];
    std::size_t niov = 0;
    bool fin = false;
    if (s) {
      std::uint64_t off = s->send_base;
      std::uint64_t offered = 0;
      std::size_t i = s->send_idx;
      for (; i < s->chunks.size() && niov < MAX_IOV; ++i) {
        auto& c = s->chunks[i];
        std::size_t skip = s->sent > off ? static_cast<std::size_t>(s->sent - off) : 0;
        if (c.size() > skip) {
          iov[niov++] = {c.data() + skip, c.size() - skip};
          offered += c.size() - skip;
        }
        off += c.size();
      }
      fin = s->fin_requested && s->sent + offered == s->queued;
    }
    auto r = q->write_stream(buf + batch, max_pkt, s ? s->id : -1, iov, niov, fin, s != nullptr, ts);
    if (s) s->probe = false;
    if (s && r.consumed > 0) {
      s->sent += static_cast<std::uint64_t>(r.consumed);
      while (s->send_idx < s->chunks.size()) {
        auto& c = s->chunks[s->send_idx];
        bool growable = s->send_idx + 1 == s->chunks.size() && c.size() < c.capacity();
        if (growable || s->send_base + c.size() > s->sent) break;
        s->send_base += c.size();
        ++s->send_idx;
      }
    }
    if (s && r.fin_taken) s->fin_sent = true;
    using K = quic::WriteResult::Kind;
    switch (r.kind) {
      case K::more:
        // The packet has room left: the next stream (or none) completes it.
        if (s) rotate(s);
        continue;
      case K::blocked:
        if (s) {
          s->blocked = true;
          unschedule(s);
        }
        continue;
      case K::gone:
        if (s) {
          unschedule(s);
          if (!s->reset_sent && !s->stopped_code) s->stopped_code = 0;
          s->send_signal.notify();
        }
        continue;
      case K::limited:
        break;
      case K::fatal:
        send_out();
        fail_fatal();
        return;
      case K::packet: {
        if (s) rotate(s);
        ep->datagrams_sent++;
        if (nseg == 0) {
          seg = r.size;
          batch = r.size;
          nseg = 1;
        } else if (r.size > seg) {
          // A bigger packet cannot join a GSO batch of smaller ones.
          std::size_t pkt_at = batch;
          std::size_t pkt_len = r.size;
          if (!send_out()) {
            // The batch is parked; this packet waits for it and goes next.
            break;
          }
          std::memmove(buf, buf + pkt_at, pkt_len);
          batch = seg = pkt_len;
          nseg = 1;
        } else {
          batch += r.size;
          ++nseg;
          if (r.size < seg && !send_out()) break;
        }
        total += r.size;
        if (total >= FLUSH_BUDGET) {
          yielded = true;
          break;
        }
        continue;
      }
    }
    break;
  }
  send_out();
  if (!q) return;
  // Pacing starts only once the handshake is done: before the first RTT
  // sample ngtcp2 0.12 paces as if the RTT were 333 ms and would hold back
  // the client's second flight. Loopback has no queue on the way to protect
  // and pacing would only add timer wake-ups: it is not paced.
  if (q->handshake_completed() && !remote_sa.is_loopback()) q->update_pkt_tx_time(ts);
  rtt_ns.store(q->smoothed_rtt_ns(), std::memory_order_relaxed);
  if (yielded && !ep->tx_blocked) schedule_flush();
  arm_timer();
}

void ConnState::arm_timer() {
  if (!q) return;
  std::uint64_t exp = q->expiry();
  // A wake-up already set no later than the new expiry stays; firing early,
  // it looks at the expiry again. Moving it to every later expiry would
  // restart the timer after nearly each flush (the loss timer moves on with
  // every packet sent).
  if (exp >= timer_at) return;
  timer_at = exp;
  ++timer_gen;
  std::uint64_t now = now_ns();
  timer.expires_after(std::chrono::nanoseconds(exp > now ? exp - now : 0));
  timer.async_wait([w = weak_from_this(), gen = timer_gen](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->timer_gen != gen) return;
    self->timer_at = UINT64_MAX;
    if (!self->q) return;
    if (now_ns() < self->q->expiry()) {
      self->arm_timer();
      return;
    }
    self->on_timer();
  });
}

void ConnState::on_timer() {
  if (!q) return;
  switch (q->handle_expiry(now_ns())) {
    case quic::ExpiryResult::ok:
      flush();
      return;
    case quic::ExpiryResult::idle:
      if (phase == Phase::handshaking && failure.empty()) failure = "timed out";
      retire({CloseReason::Kind::timed_out, 0, "idle timeout"});
      return;
    case quic::ExpiryResult::handshake_timeout:
      if (failure.empty()) failure = "handshake timed out";
      retire({CloseReason::Kind::timed_out, 0, "handshake timed out"});
      return;
    case quic::ExpiryResult::fatal:
      fail_fatal();
      return;
  }
}

void ConnState::close(std::uint64_t code, std::string_view reason) {
  if (!q || is_closed()) return;
  reason = reason.substr(0, std::min(reason.size(), MAX_CLOSE_REASON));
  std::uint8_t buf[2048];
  std::size_t n = q->write_close(buf, sizeof buf, true, code, reason, now_ns());
  if (n > 0) ep->send_batch(remote, buf, n, n);
  if (phase == Phase::handshaking && failure.empty()) failure = "connection attempt abandoned";
  retire({CloseReason::Kind::local, code, std::string(reason)});
}

void ConnState::retire(CloseReason reason) {
  if (is_closed()) return;
  if (server && phase == Phase::handshaking && ep->handshaking_servers > 0) --ep->handshaking_servers;
  phase = Phase::closed;
  {
    std::lock_guard lock(mu);
    if (!close_reason) close_reason = std::move(reason);
  }
  auto self = shared_from_this();
  for (const auto& key : cids) {
    auto it = ep->by_cid.find(key);
    if (it != ep->by_cid.end() && it->second == self) ep->by_cid.erase(it);
  }
  cids.clear();
  ep->conns.erase(self);
  ++timer_gen;
  timer.cancel();
  sched.clear();
  q.reset();  // frees ngtcp2 and TLS state; stream buffers may go after it
  // The streams hold this connection; dropping them here breaks the cycle.
  // Their handles keep what they need and now see a closed connection.
  auto gone = std::move(streams);
  streams.clear();
  incoming_streams.clear();
  waiting_writers.clear();
  for (auto& [id, s] : gone) {
    s->scheduled = false;
    s->send_signal.notify();
    s->recv_signal.notify();
  }
  state_signal.notify();
  streams_signal.notify();
  if (dial_signal) dial_signal->notify();
}

void ConnState::release_handle() {
  if (handles.fetch_sub(1) != 1) return;
  asio::post(strand, [self = shared_from_this()] {
    if (self->handles.load() == 0) self->close(0, "");
  });
}

// ---------------------------------------------------------------------------
// EndpointState

void EndpointState::open_socket() {
  using asio::ip::udp;
  boost::system::error_code ec;
  if (opts.bind && !opts.bind->is_unspecified()) {
    const SocketAddress& b = *opts.bind;
    asio::ip::address ip;
    if (b.is_ipv6()) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), b.ip_bytes().data(), 16);
      ip = asio::ip::address_v6(bytes);
    } else {
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), b.ip_bytes().data(), 4);
      ip = asio::ip::address_v4(bytes);
    }
    sock.open(b.is_ipv6() ? udp::v6() : udp::v4());
    if (b.is_ipv6()) sock.set_option(asio::ip::v6_only(true));
    sock.bind(udp::endpoint(ip, b.port()));
    v6_socket = b.is_ipv6();
  } else {
    std::uint16_t port = opts.bind ? opts.bind->port() : 0;
    bool want_v4_only = opts.bind && !opts.bind->is_ipv6();
    if (!want_v4_only) {
      sock.open(udp::v6(), ec);
      if (!ec) sock.set_option(asio::ip::v6_only(false), ec);
      if (!ec) sock.bind(udp::endpoint(udp::v6(), port), ec);
      if (ec && sock.is_open()) sock.close();
      v6_socket = !ec;
    }
    if (!v6_socket) {
      sock.open(udp::v4());
      sock.bind(udp::endpoint(udp::v4(), port));
    }
  }
  sock.non_blocking(true);
  int fd = sock.native_handle();
  int size = SOCKET_BUFFER;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  local.len = sizeof local.storage;
  if (getsockname(fd, local.sa(), &local.len) != 0) throw system_error(errno);
  bound = from_sockaddr(local.sa());
  if (v6_socket && local.sa()->sa_family == AF_INET6) {
    // Report the dual-stack wildcard as [::].
    bound = SocketAddress::from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(
                      &reinterpret_cast<sockaddr_in6*>(&local.storage)->sin6_addr),
                  16),
        bound.port());
  }
}

bool EndpointState::send_batch(const quic::Addr& to, const std::uint8_t* data, std::size_t len,
                               std::size_t seg) {
  if (closed && !sock.is_open()) return true;
  if (tx_blocked) {
    // Only close packets come here while blocked; they are best effort.
    return true;
  }
  int fd = sock.native_handle();
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.sa());
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  bool gso = len > seg && gso_ok;
  if (gso) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t s16 = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
  }
  if (len > seg && !gso_ok) {
    // No GSO: the datagrams go in one sendmmsg call (or a few).
    std::array<mmsghdr, BATCH_SEGMENTS> msgs{};
    std::array<iovec, BATCH_SEGMENTS> iovs;
    std::size_t count = 0;
    for (std::size_t off = 0; off < len && count < BATCH_SEGMENTS; off += seg, ++count) {
      iovs[count] = {const_cast<std::uint8_t*>(data + off), std::min(seg, len - off)};
      msghdr& h = msgs[count].msg_hdr;
      h.msg_name = const_cast<sockaddr*>(to.sa());
      h.msg_namelen = to.len;
      h.msg_iov = &iovs[count];
      h.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < count) {
      send_calls++;
      int n = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(count - done), 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::size_t off = done * seg;
        pending_tx.assign(data + off, data + len);
        pending_seg = seg;
        pending_to = to;
        tx_blocked = true;
        start_tx_wait();
        return false;
      }
      // Unreachable networks and the like: this datagram is lost, as on the
      // wire; the others still go.
      ++done;
    }
    return true;
  }
  send_calls++;
  ssize_t n = ::sendmsg(fd, &msg, 0);
  if (n >= 0) return true;
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    pending_tx.assign(data, data + len);
    pending_seg = seg;
    pending_to = to;
    tx_blocked = true;
    start_tx_wait();
    return false;
  }
  if (gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
    gso_ok = false;
    return send_batch(to, data, len, seg);
  }
  // Unreachable networks and the like: the datagrams are lost, as on the wire.
  return true;
}

void EndpointState::start_tx_wait() {
  sock.async_wait(asio::socket_base::wait_write,
                  [self = shared_from_this()](boost::system::error_code ec) {
                    if (ec || !self->sock.is_open()) return;
                    self->tx_blocked = false;
                    auto data = std::move(self->pending_tx);
                    self->pending_tx.clear();
                    if (!self->send_batch(self->pending_to, data.data(), data.size(), self->pending_seg)) {
                      return;  // blocked again; waits once more
                    }
                    auto waiting = std::move(self->waiting_flush);
                    self->waiting_flush.clear();
                    for (auto& w : waiting) {
                      if (auto c = w.lock()) c->flush();
                    }
                  });
}

std::shared_ptr<ConnState> EndpointState::create_conn(bool server, const SocketAddress& remote_sa,
                                                      const quic::Addr& remote,
                                                      std::vector<std::uint8_t> dcid,
                                                      std::vector<std::uint8_t> original_dcid,
                                                      std::uint32_t version, std::string alpn) {
  auto c = std::make_shared<ConnState>(shared_from_this(), strand);
  c->server = server;
  c->remote = remote;
  c->remote_sa = remote_sa;
  quic::ConnConfig cfg;
  cfg.server = server;
  cfg.local = local;
  cfg.remote = remote;
  cfg.dcid = std::move(dcid);
  cfg.scid = random_bytes(quic::CID_LENGTH);
  cfg.original_dcid = original_dcid;
  cfg.version = version;
  cfg.credentials = tls.credentials();
  cfg.alpns = server ? opts.alpns : std::vector<std::string>{std::move(alpn)};
  cfg.idle_timeout_ns = to_ns(opts.idle_timeout);
  cfg.handshake_timeout_ns = to_ns(opts.handshake_timeout);
  cfg.max_udp_payload = payload_for(remote_sa);
  cfg.stream_window = STREAM_WINDOW;
  cfg.conn_window = CONN_WINDOW;
  cfg.max_streams = MAX_STREAMS;
  cfg.ack_threshold = ACK_THRESHOLD;
  cfg.now_ns = now_ns();
  c->q = quic::QuicConn::create(cfg, *c);
  auto key = cid_key(cfg.scid);
  c->cids.push_back(key);
  by_cid[key] = c;
  if (server) {
    auto okey = cid_key(original_dcid);
    c->cids.push_back(okey);
    by_cid[okey] = c;
  }
  conns.insert(c);
  return c;
}

void EndpointState::handle_datagram(std::span<const std::uint8_t> data, const quic::Addr& from,
                                    std::vector<std::shared_ptr<ConnState>>& touched) {
  datagrams_received++;
  if (opts.test_drop_rate > 0 && drop_dist(drop_rng) < opts.test_drop_rate) {
    dropped++;
    return;
  }
  std::span<const std::uint8_t> dcid;
  bool long_header = false;
  if (!quic::QuicConn::packet_dcid(data, dcid, long_header)) return;
  auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(dcid.data()), dcid.size()));
  std::shared_ptr<ConnState> c;
  if (it != by_cid.end()) {
    c = it->second;
  } else {
    if (!long_header || closed) return;
    std::vector<std::uint8_t> idcid, iscid;
    std::uint32_t version = 0;
    if (!quic::QuicConn::parse_initial(data, idcid, iscid, version)) return;
    if (incoming.size() + handshaking_servers >= MAX_PENDING_INCOMING) return;
    try {
      c = create_conn(true, from_sockaddr(from.sa()), from, iscid, idcid, version, {});
    } catch (const std::exception&) {
      return;
    }
    ++handshaking_servers;
    incoming.push_back(c);
    incoming_signal.notify();
  }
  c->on_packet(data, from);
  if (!c->touched && !c->is_closed()) {
    c->touched = true;
    touched.push_back(c);
  }
}

asio::awaitable<void> EndpointState::recv_loop() {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<ConnState>> touched;
  const int fd = sock.native_handle();
  bool drained = true;
  for (;;) {
    if (drained) {
      auto [ec] = co_await sock.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec || closed || !sock.is_open()) co_return;
    } else {
      // The last round stopped with datagrams left: let the flushes and
      // timers that wait run, then read on without waiting for the socket
      // (it signals new datagrams only).
      co_await asio::post(strand, asio::use_awaitable);
      if (closed || !sock.is_open()) co_return;
    }
    drained = false;
    for (int i = 0; i < RECV_BATCH && !drained; ++i) {
      std::array<quic::Addr, RECV_MESSAGES> from;
      std::array<iovec, RECV_MESSAGES> iov;
      std::array<mmsghdr, RECV_MESSAGES> msgs{};
      alignas(cmsghdr) char control[RECV_MESSAGES][CMSG_SPACE(sizeof(int)) * 2];
      for (unsigned m = 0; m < RECV_MESSAGES; ++m) {
        iov[m] = {rxbuf.data() + m * RECV_BUFFER, RECV_BUFFER};
        msghdr& h = msgs[m].msg_hdr;
        h.msg_name = from[m].sa();
        h.msg_namelen = sizeof from[m].storage;
        h.msg_iov = &iov[m];
        h.msg_iovlen = 1;
        h.msg_control = control[m];
        h.msg_controllen = sizeof control[m];
      }
      recv_calls++;
      int got = ::recvmmsg(fd, msgs.data(), RECV_MESSAGES, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        drained = true;  // EAGAIN, or a socket error that a wait reports again
        break;
      }
      for (int m = 0; m < got; ++m) {
        msghdr& h = msgs[m].msg_hdr;
        from[m].len = h.msg_namelen;
        std::size_t n = msgs[m].msg_len;
        std::size_t seg = n;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int gs = 0;
            std::memcpy(&gs, CMSG_DATA(cm), sizeof gs);
            if (gs > 0) seg = static_cast<std::size_t>(gs);
          }
        }
        const std::uint8_t* base = rxbuf.data() + m * RECV_BUFFER;
        for (std::size_t off = 0; off < n; off += seg) {
          handle_datagram(std::span(base + off, std::min(seg, n - off)), from[m], touched);
        }
      }
      if (got < static_cast<int>(RECV_MESSAGES)) drained = true;
    }
    for (auto& c : touched) {
      c->touched = false;
      c->flush();
    }
    touched.clear();
  }
}

void EndpointState::close_all() {
  if (closed.exchange(true)) return;
  std::vector<std::shared_ptr<ConnState>> all(conns.begin(), conns.end());
  for (auto& c : all) c->close(0, "endpoint closed");
  incoming.clear();
  incoming_signal.notify();
  boost::system::error_code ec;
  sock.close(ec);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public handles

using detail::ConnState;
using detail::EndpointState;
using detail::StreamState;

namespace {

// Runs `f` (a coroutine function) on `strand` and resumes the caller with
// its result; cancellation of the caller reaches `f`.
// (Callers keep the lambda in a named local first: g++ 12 destroys
// temporaries captured by value inside a co_await expression twice.)
template <typename F>
auto on_strand(const Strand& strand, F&& f) {
  return asio::co_spawn(strand, std::move(f), asio::use_awaitable);
}

// Waits for the stream's send side to change, with the stream probed for a
// peer's STOP_SENDING meanwhile.
asio::awaitable<void> wait_as_writer(const std::shared_ptr<StreamState>& s) {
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

void check_conn(const StreamState& s) {
  if (s.conn->is_closed()) throw s.conn->closed_error();
}

}  // namespace

// --- SendStream ---

SendStream::SendStream() noexcept = default;
SendStream::SendStream(std::shared_ptr<StreamState> state) noexcept : state_(std::move(state)) {
  if (state_) state_->conn->handles++;
}
SendStream::SendStream(SendStream&& o) noexcept : state_(std::move(o.state_)) {}
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}
SendStream::~SendStream() { release(); }

void SendStream::release() noexcept {
  if (!state_) return;
  auto s = std::move(state_);
  try {
    asio::post(s->conn->strand, [s] {
      if (!s->fin_requested && !s->reset_sent && !s->conn->is_closed()) {
        s->fin_requested = true;
        s->conn->schedule(s);
        s->conn->schedule_flush();
      }
      s->conn->release_handle();
    });
  } catch (...) {
  }
}

std::int64_t SendStream::id() const noexcept { return state_ ? state_->id : -1; }

void SendStream::set_priority(std::int32_t priority) {
  auto s = state_;
  asio::post(s->conn->strand, [s, priority] {
    if (s->priority == priority) return;
    bool was = s->scheduled;
    s->conn->unschedule(s);
    s->priority = priority;
    if (was) s->conn->schedule(s);
  });
}

asio::awaitable<void> SendStream::write_all(std::string_view data) {
  co_await write_all(as_bytes(data));
}

namespace {
void check_writable(const StreamState& s) {
  check_conn(s);
  if (s.stopped_code) {
    throw TransportError(TransportError::Kind::stopped, fmt::format("stream stopped by peer (code {})", *s.stopped_code),
                         *s.stopped_code);
  }
  if (s.reset_sent) throw TransportError(TransportError::Kind::closed, "stream was reset");
  if (s.fin_requested) throw TransportError(TransportError::Kind::closed, "stream is finished");
}
}  // namespace

asio::awaitable<void> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto s = state_;
  if (!s) throw TransportError(TransportError::Kind::closed, "stream is not open");
  if (data.size() >= CALLER_COPY_MIN) {
    // A large write is copied into stream buffers here, on the caller's
    // thread, a slice at a time; the endpoint's thread only links them in.
    for (std::size_t off = 0; off < data.size();) {
      std::size_t n = std::min(CALLER_COPY_SLICE, data.size() - off);
      std::vector<std::vector<std::uint8_t>> blocks;
      for (std::size_t done = 0; done < n;) {
        auto b = s->conn->pool.take(SEND_CHUNK);
        std::size_t take = std::min(SEND_CHUNK, n - done);
        b.insert(b.end(), data.data() + off + done, data.data() + off + done + take);
        done += take;
        blocks.push_back(std::move(b));
      }
      auto op = [s, blocks = std::move(blocks), n]() mutable -> asio::awaitable<void> {
        try {
          for (;;) {
            check_writable(*s);
            if (s->queued - s->acked < SEND_BUFFER_LIMIT) break;
            co_await wait_as_writer(s);
          }
        } catch (...) {
          for (auto& b : blocks) s->conn->pool.give(std::move(b));
          throw;
        }
        for (auto& b : blocks) s->chunks.push_back(std::move(b));
        s->queued += n;
        s->conn->schedule(s);
        s->conn->schedule_flush();
      };
      co_await on_strand(s->conn->strand, std::move(op));
      off += n;
    }
    co_return;
  }
  auto op = [s, data]() -> asio::awaitable<void> {
    std::size_t off = 0;
    while (off < data.size()) {
      check_writable(*s);
      std::uint64_t inflight = s->queued - s->acked;
      if (inflight >= SEND_BUFFER_LIMIT) {
        co_await wait_as_writer(s);
        continue;
      }
      std::size_t room = static_cast<std::size_t>(SEND_BUFFER_LIMIT - inflight);
      std::size_t n = std::min(room, data.size() - off);
      while (n > 0) {
        if (s->chunks.empty() || s->chunks.back().size() == s->chunks.back().capacity()) {
          s->chunks.push_back(s->conn->pool.take(std::clamp(n, MIN_SEND_CHUNK, SEND_CHUNK)));
        }
        auto& last = s->chunks.back();
        std::size_t take = std::min(n, last.capacity() - last.size());
        last.insert(last.end(), data.data() + off, data.data() + off + take);
        off += take;
        n -= take;
        s->queued += take;
      }
      s->conn->schedule(s);
      s->conn->schedule_flush();
    }
  };
  co_await on_strand(s->conn->strand, std::move(op));
}

asio::awaitable<void> SendStream::finish() {
  auto s = state_;
  if (!s) co_return;
  auto op = [s]() -> asio::awaitable<void> {
    if (s->stopped_code || s->fin_requested) co_return;
    check_conn(*s);
    if (s->reset_sent) throw TransportError(TransportError::Kind::closed, "stream was reset");
    s->fin_requested = true;
    s->conn->schedule(s);
    s->conn->schedule_flush();
    co_return;
  };
  co_await on_strand(s->conn->strand, std::move(op));
}

asio::awaitable<void> SendStream::acknowledged() {
  auto s = state_;
  if (!s) co_return;
  auto op = [s]() -> asio::awaitable<void> {
    for (;;) {
      if (s->stopped_code || s->closed) co_return;
      if (s->acked >= s->queued && (!s->fin_requested || s->fin_sent)) co_return;
      check_conn(*s);
      if (s->reset_sent) co_return;
      co_await wait_as_writer(s);
    }
  };
  co_await on_strand(s->conn->strand, std::move(op));
}

void SendStream::reset(std::uint64_t code) {
  auto s = state_;
  if (!s) return;
  asio::post(s->conn->strand, [s, code] {
    if (s->reset_sent || s->conn->is_closed()) return;
    s->reset_sent = true;
    s->conn->unschedule(s);
    if (s->conn->q) s->conn->q->shutdown_write(s->id, code);
    s->conn->schedule_flush();
  });
}

// --- RecvStream ---

RecvStream::RecvStream() noexcept = default;
RecvStream::RecvStream(std::shared_ptr<StreamState> state) noexcept : state_(std::move(state)) {
  if (state_) state_->conn->handles++;
}
RecvStream::RecvStream(RecvStream&& o) noexcept : state_(std::move(o.state_)) {}
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}
RecvStream::~RecvStream() { release(); }

namespace {
void stop_reading(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (s->read_stopped) return;
  s->read_stopped = true;
  std::size_t dropped = s->rbuf_bytes;
  s->rbuf.clear();
  s->rbuf_bytes = 0;
  s->rbuf_pos = 0;
  if (s->conn->q && !s->conn->is_closed()) {
    if (dropped > 0) s->conn->q->extend_stream_window(s->id, dropped);
    s->conn->q->shutdown_read(s->id, code);
    s->conn->schedule_flush();
  }
  s->recv_signal.notify();
}

// Copies buffered bytes into `out`; returns how many. Grants the peer the
// same amount of flow-control credit.
std::size_t take_buffered(const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && !s->rbuf.empty()) {
    auto& front = s->rbuf.front();
    std::size_t n = std::min(out.size() - done, front.size() - s->rbuf_pos);
    std::memcpy(out.data() + done, front.data() + s->rbuf_pos, n);
    done += n;
    s->rbuf_pos += n;
    if (s->rbuf_pos == front.size()) {
      s->conn->pool.give(std::move(front));
      s->rbuf.pop_front();
      s->rbuf_pos = 0;
    }
  }
  s->rbuf_bytes -= done;
  if (done > 0 && s->conn->q && !s->conn->is_closed()) {
    s->conn->q->extend_stream_window(s->id, done);
    s->conn->schedule_flush();
  }
  return done;
}

// Buffered bytes handed to a reader's own thread to copy: whole buffers
// taken off the stream, the first one from `first_pos` on.
struct Lent {
  std::vector<std::vector<std::uint8_t>> blocks;
  std::size_t first_pos = 0;
  std::size_t bytes = 0;
};

// Takes whole receive buffers holding at most `limit` bytes off the stream
// (nothing when the first one alone holds more) and grants the peer their
// credit.
Lent lend_buffered(const std::shared_ptr<StreamState>& s, std::size_t limit) {
  Lent out;
  while (!s->rbuf.empty()) {
    std::size_t avail = s->rbuf.front().size() - (out.blocks.empty() ? s->rbuf_pos : 0);
    if (out.bytes + avail > limit) break;
    if (out.blocks.empty()) out.first_pos = s->rbuf_pos;
    out.bytes += avail;
    out.blocks.push_back(std::move(s->rbuf.front()));
    s->rbuf.pop_front();
  }
  if (out.blocks.empty()) return out;
  s->rbuf_pos = 0;
  s->rbuf_bytes -= out.bytes;
  if (s->conn->q && !s->conn->is_closed()) {
    s->conn->q->extend_stream_window(s->id, out.bytes);
    s->conn->schedule_flush();
  }
  return out;
}

// One read on the strand: at least one byte, or 0 at the end of the stream.
asio::awaitable<std::size_t> read_some_here(const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> out) {
  for (;;) {
    if (s->reset_code) {
      throw TransportError(TransportError::Kind::reset,
                           fmt::format("stream reset by peer (code {})", *s->reset_code), *s->reset_code);
    }
    if (s->rbuf_bytes > 0) co_return take_buffered(s, out);
    if (s->recv_fin) co_return 0;
    if (s->read_stopped) throw TransportError(TransportError::Kind::closed, "stream reading was stopped");
    check_conn(*s);
    if (s->closed) co_return 0;
    co_await s->recv_signal.wait();
  }
}
}  // namespace

void RecvStream::release() noexcept {
  if (!state_) return;
  auto s = std::move(state_);
  try {
    asio::post(s->conn->strand, [s] {
      bool at_end = (s->recv_fin && s->rbuf_bytes == 0) || s->reset_code;
      if (!at_end) stop_reading(s, 0);
      s->conn->release_handle();
    });
  } catch (...) {
  }
}

std::int64_t RecvStream::id() const noexcept { return state_ ? state_->id : -1; }

asio::awaitable<std::size_t> RecvStream::read_some(std::span<std::uint8_t> buffer) {
  auto s = state_;
  if (!s) throw TransportError(TransportError::Kind::closed, "stream is not open");
  if (buffer.empty()) co_return 0;
  if (buffer.size() >= CALLER_COPY_MIN) {
    // A large read copies on the caller's thread: the endpoint's thread
    // hands over whole buffers, or copies itself when only part of one fits.
    auto op = [s, buffer]() -> asio::awaitable<Lent> {
      if (s->rbuf_bytes == 0) co_await read_some_here(s, {});
      Lent lent = lend_buffered(s, buffer.size());
      if (lent.blocks.empty()) lent.bytes = co_await read_some_here(s, buffer);
      co_return lent;
    };
    Lent lent = co_await on_strand(s->conn->strand, std::move(op));
    if (lent.blocks.empty()) co_return lent.bytes;
    std::size_t done = 0;
    for (std::size_t i = 0; i < lent.blocks.size(); ++i) {
      auto& b = lent.blocks[i];
      std::size_t from = i == 0 ? lent.first_pos : 0;
      std::memcpy(buffer.data() + done, b.data() + from, b.size() - from);
      done += b.size() - from;
      s->conn->pool.give(std::move(b));
    }
    co_return done;
  }
  auto op = [s, buffer]() -> asio::awaitable<std::size_t> {
    co_return co_await read_some_here(s, buffer);
  };
  co_return co_await on_strand(s->conn->strand, std::move(op));
}

asio::awaitable<void> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
  auto s = state_;
  if (!s) throw TransportError(TransportError::Kind::closed, "stream is not open");
  auto op = [s, buffer]() -> asio::awaitable<void> {
    std::size_t done = 0;
    while (done < buffer.size()) {
      std::size_t n = co_await read_some_here(s, buffer.subspan(done));
      if (n == 0) throw TransportError(TransportError::Kind::unexpected_end, "early eof");
      done += n;
    }
  };
  co_await on_strand(s->conn->strand, std::move(op));
}

asio::awaitable<std::vector<std::uint8_t>> RecvStream::read_to_end(std::size_t limit) {
  auto s = state_;
  if (!s) throw TransportError(TransportError::Kind::closed, "stream is not open");
  auto op = [s, limit]() -> asio::awaitable<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> out;
    for (;;) {
      if (s->rbuf_bytes == 0 && !s->recv_fin) {
        // Wait for data without consuming it.
        co_await read_some_here(s, {});
      }
      if (out.size() + s->rbuf_bytes > limit) {
        throw TransportError(TransportError::Kind::too_long,
                             fmt::format("stream data exceeds {} bytes", limit));
      }
      std::size_t old = out.size();
      out.resize(old + s->rbuf_bytes);
      take_buffered(s, std::span(out).subspan(old));
      if (s->reset_code) {
        throw TransportError(TransportError::Kind::reset,
                             fmt::format("stream reset by peer (code {})", *s->reset_code), *s->reset_code);
      }
      if (s->recv_fin && s->rbuf_bytes == 0) co_return out;
      if (s->read_stopped) throw TransportError(TransportError::Kind::closed, "stream reading was stopped");
      check_conn(*s);
    }
  };
  co_return co_await on_strand(s->conn->strand, std::move(op));
}

void RecvStream::stop(std::uint64_t code) {
  auto s = state_;
  if (!s) return;
  asio::post(s->conn->strand, [s, code] { stop_reading(s, code); });
}

// --- Connection ---

Connection::Connection() noexcept = default;
Connection::Connection(std::shared_ptr<ConnState> state) noexcept : state_(std::move(state)) {
  if (state_) state_->handles++;
}
Connection::Connection(Connection&& o) noexcept : state_(std::move(o.state_)) {}
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}
Connection::~Connection() { release(); }

void Connection::release() noexcept {
  if (!state_) return;
  auto s = std::move(state_);
  try {
    s->release_handle();
  } catch (...) {
  }
}

Connection Connection::share() const { return Connection(state_); }

const PublicKey& Connection::remote_key() const { return state_->remote_key; }

SocketAddress Connection::remote_address() const { return state_->remote_sa; }

const std::string& Connection::alpn() const { return state_->alpn; }

std::chrono::microseconds Connection::rtt() const {
  return std::chrono::microseconds(state_->rtt_ns.load(std::memory_order_relaxed) / 1000);
}

asio::awaitable<BiStream> Connection::open_bi() {
  auto c = state_;
  if (!c) throw TransportError(TransportError::Kind::closed, "connection is not open");
  auto op = [c]() -> asio::awaitable<BiStream> {
    for (;;) {
      if (c->is_closed()) throw c->closed_error();
      std::int64_t id = -1;
      if (c->q->open_bidi(&id)) {
        auto s = c->new_stream(id);
        BiStream bi;
        bi.send = SendStream(s);
        bi.recv = RecvStream(s);
        co_return bi;
      }
      co_await c->streams_signal.wait();
    }
  };
  co_return co_await on_strand(c->strand, std::move(op));
}

asio::awaitable<BiStream> Connection::accept_bi() {
  auto c = state_;
  if (!c) throw TransportError(TransportError::Kind::closed, "connection is not open");
  auto op = [c]() -> asio::awaitable<BiStream> {
    for (;;) {
      if (!c->incoming_streams.empty()) {
        auto s = std::move(c->incoming_streams.front());
        c->incoming_streams.pop_front();
        BiStream bi;
        bi.send = SendStream(s);
        bi.recv = RecvStream(s);
        co_return bi;
      }
      if (c->is_closed()) throw c->closed_error();
      co_await c->streams_signal.wait();
    }
  };
  co_return co_await on_strand(c->strand, std::move(op));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto c = state_;
  if (!c) return;
  std::string text(reason.substr(0, std::min(reason.size(), MAX_CLOSE_REASON)));
  {
    std::lock_guard lock(c->mu);
    if (!c->close_reason) c->close_reason = CloseReason{CloseReason::Kind::local, code, text};
  }
  asio::post(c->strand, [c, code, text] { c->close(code, text); });
}

std::optional<CloseReason> Connection::close_reason() const {
  if (!state_) return CloseReason{CloseReason::Kind::local, 0, "no connection"};
  return state_->reason_copy();
}

asio::awaitable<CloseReason> Connection::closed() {
  auto c = state_;
  if (!c) {
    CloseReason none{CloseReason::Kind::local, 0, "no connection"};
    co_return none;
  }
  auto op = [c]() -> asio::awaitable<CloseReason> {
    while (!c->is_closed()) co_await c->state_signal.wait();
    CloseReason r = *c->reason_copy();
    co_return r;
  };
  co_return co_await on_strand(c->strand, std::move(op));
}

// --- Incoming ---

Incoming::Incoming() noexcept = default;
Incoming::Incoming(std::shared_ptr<ConnState> state) noexcept : state_(std::move(state)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
Incoming::~Incoming() {
  if (!state_) return;
  // Never accepted: close it unless someone holds it as a Connection.
  auto c = std::move(state_);
  try {
    asio::post(c->strand, [c] {
      if (c->handles.load() == 0) c->close(0, "");
    });
  } catch (...) {
  }
}

SocketAddress Incoming::remote_address() const { return state_->remote_sa; }

asio::awaitable<Connection> Incoming::accept() {
  auto c = state_;
  if (!c) throw TransportError(TransportError::Kind::closed, "no incoming connection");
  auto op = [c]() -> asio::awaitable<Connection> {
    try {
      for (;;) {
        if (c->phase == ConnState::Phase::established) {
          Connection conn(c);
          co_return conn;
        }
        if (c->is_closed()) {
          auto r = c->reason_copy();
          throw TransportError(r && r->kind == CloseReason::Kind::timed_out ? TransportError::Kind::timed_out
                                                                             : TransportError::Kind::failed,
                               fmt::format("handshake with {} failed: {}", c->remote_sa.to_string(),
                                           c->failure.empty() ? (r ? r->to_string() : "closed") : c->failure));
        }
        co_await c->state_signal.wait();
      }
    } catch (const TransportError& e) {
      if (e.kind() == TransportError::Kind::cancelled) c->close(0, "");
      throw;
    }
  };
  Connection conn = co_await on_strand(c->strand, std::move(op));
  state_.reset();
  co_return conn;
}

// --- Endpoint ---

Endpoint::Endpoint() noexcept = default;
Endpoint::Endpoint(std::shared_ptr<EndpointState> state) noexcept : state_(std::move(state)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&& o) noexcept {
  if (this != &o) {
    if (state_) {
      auto s = std::move(state_);
      asio::post(s->strand, [s] { s->close_all(); });
    }
    state_ = std::move(o.state_);
  }
  return *this;
}
Endpoint::~Endpoint() {
  if (!state_) return;
  auto s = std::move(state_);
  try {
    asio::post(s->strand, [s] { s->close_all(); });
  } catch (...) {
  }
}

asio::awaitable<Endpoint> Endpoint::bind(const EndpointOptions& options) {
  if (sodium_init() < 0) fail("libsodium failed to initialise");
  if (options.alpns.empty()) fail("binding endpoint: no application protocol given");
  std::string where = options.bind ? options.bind->to_string() : "[::]:0";
  std::shared_ptr<EndpointState> state;
  with_context(fmt::format("binding {}", where), [&] {
    state = std::make_shared<EndpointState>(options);
    state->open_socket();
  });
  asio::co_spawn(state->strand, state->recv_loop(), asio::detached);
  Endpoint ep(std::move(state));
  co_return ep;
}

const PublicKey& Endpoint::id() const { return state_->id; }

SocketAddress Endpoint::bound_address() const { return state_->bound; }

std::vector<SocketAddress> Endpoint::local_addresses() const {
  const SocketAddress& b = state_->bound;
  if (!b.is_unspecified()) return {b};
  std::vector<SocketAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {b};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    if (fam == AF_INET6 && !state_->v6_socket) continue;
    SocketAddress a = from_sockaddr(i->ifa_addr);
    if (a.is_ipv6() && a.ip_bytes()[0] == 0xfe && (a.ip_bytes()[1] & 0xc0) == 0x80) continue;  // link-local
    a.set_port(b.port());
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

DialAddress Endpoint::address() const { return DialAddress{state_->id, local_addresses(), {}}; }

asio::awaitable<bool> Endpoint::wait_online(std::chrono::milliseconds) {
  // Bound means online: relays, when there are some, are an extra way in
  // that nothing waits for yet.
  co_return state_ && !state_->closed;
}

asio::awaitable<Connection> Endpoint::connect(const DialAddress& addr, std::string_view alpn) {
  auto ep = state_;
  if (!ep) throw TransportError(TransportError::Kind::closed, "endpoint is not open");
  std::string protocol(alpn);
  auto op = [ep, addr, protocol]() -> asio::awaitable<Connection> {
    if (ep->closed) throw TransportError(TransportError::Kind::closed, "endpoint is closed");
    std::vector<SocketAddress> targets;
    for (const auto& a : addr.direct) {
      if (a.is_ipv6() && !ep->v6_socket) continue;
      if (a.is_unspecified() || a.port() == 0) continue;
      if (std::find(targets.begin(), targets.end(), a) == targets.end()) targets.push_back(a);
    }
    if (targets.empty()) {
      throw TransportError(TransportError::Kind::failed,
                           fmt::format("no usable direct address for {}", short_key(addr.key)));
    }
    auto signal = std::make_shared<Signal>(ep->strand);
    std::vector<std::shared_ptr<ConnState>> attempts;
    auto abandon_all = [&](std::string_view why) {
      for (auto& a : attempts) {
        if (!a->is_closed()) a->close(0, why);
      }
    };
    try {
      for (const auto& t : targets) {
        auto c = ep->create_conn(false, t, to_addr(t, ep->v6_socket), random_bytes(quic::CID_LENGTH), {}, 0,
                                 protocol);
        c->expected_key = addr.key;
        c->dial_signal = signal;
        attempts.push_back(c);
        c->flush();
      }
      for (;;) {
        std::shared_ptr<ConnState> winner;
        bool all_failed = true;
        for (auto& a : attempts) {
          if (a->phase == ConnState::Phase::established) {
            winner = a;
            break;
          }
          if (!a->is_closed()) all_failed = false;
        }
        if (winner) {
          Connection conn(winner);
          for (auto& a : attempts) {
            if (a != winner && !a->is_closed()) a->close(0, "another address answered first");
          }
          co_return conn;
        }
        if (all_failed) {
          std::string why;
          bool timed_out = true;
          for (auto& a : attempts) {
            auto r = a->reason_copy();
            if (!r || r->kind != CloseReason::Kind::timed_out) timed_out = false;
            std::string text = !a->failure.empty() ? a->failure : (r ? r->to_string() : "failed");
            if (!why.empty()) why += "; ";
            why += attempts.size() == 1 ? text : fmt::format("{}: {}", a->remote_sa.to_string(), text);
          }
          throw TransportError(timed_out ? TransportError::Kind::timed_out : TransportError::Kind::failed, why);
        }
        co_await signal->wait();
      }
    } catch (...) {
      abandon_all("dial abandoned");
      throw;
    }
  };
  co_return co_await on_strand(ep->strand, std::move(op));
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto ep = state_;
  if (!ep) co_return std::nullopt;
  auto op = [ep]() -> asio::awaitable<std::optional<Incoming>> {
    for (;;) {
      if (ep->closed) co_return std::nullopt;
      if (!ep->incoming.empty()) {
        auto c = std::move(ep->incoming.front());
        ep->incoming.pop_front();
        Incoming in(std::move(c));
        co_return in;
      }
      co_await ep->incoming_signal.wait();
    }
  };
  co_return co_await on_strand(ep->strand, std::move(op));
}

asio::awaitable<std::optional<std::vector<PathInfo>>> Endpoint::path_info(const PublicKey& key) {
  auto ep = state_;
  if (!ep) co_return std::nullopt;
  auto op = [ep, key]() -> asio::awaitable<std::optional<std::vector<PathInfo>>> {
    std::vector<PathInfo> paths;
    for (const auto& c : ep->conns) {
      if (c->phase == ConnState::Phase::established && c->remote_key == key) {
        paths.push_back({PathInfo::Kind::ip, c->remote_sa, true});
      }
    }
    if (paths.empty()) co_return std::nullopt;
    co_return paths;
  };
  co_return co_await on_strand(ep->strand, std::move(op));
}

asio::awaitable<void> Endpoint::close(std::chrono::milliseconds) {
  auto ep = state_;
  if (!ep) co_return;
  // Close packets go out synchronously and nothing waits for their
  // acknowledgement, so this finishes well within any sensible limit.
  auto op = [ep]() -> asio::awaitable<void> {
    ep->close_all();
    co_return;
  };
  co_await on_strand(ep->strand, std::move(op));
}

bool Endpoint::is_closed() const { return !state_ || state_->closed; }

EndpointStats Endpoint::stats() const {
  EndpointStats s;
  s.datagrams_sent = state_->datagrams_sent;
  s.datagrams_received = state_->datagrams_received;
  s.send_calls = state_->send_calls;
  s.recv_calls = state_->recv_calls;
  s.dropped_by_test_hook = state_->dropped;
  return s;
}

}  // namespace tervik::transport
