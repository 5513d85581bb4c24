// The endpoint: its socket (batched sends and receives), dialling and
// accepting connections, and the public Endpoint handle.
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/net/transport/engine.hpp"

namespace tervik::transport {

namespace detail {

namespace {

// Several datagrams for one call: Linux sends and receives a batch per
// system call; elsewhere each datagram takes a sendmsg or recvmsg of its own.
#if TERVIK_LINUX_API
using MultiMsg = mmsghdr;
#else
// Has the member names of mmsghdr, so the code that fills in the messages compiles unchanged on
// both platforms.
struct MultiMsg {
  msghdr msg_hdr;
  unsigned msg_len;
};
#endif

// Sends `count` datagrams; how many went, or -1 with errno when none did.
int send_datagrams(int fd, MultiMsg* msgs, unsigned count) {
#if TERVIK_LINUX_API
  // An error on a later datagram doesn't show here: the call returns the count sent before it.
  // send_batch calls again from that datagram and then gets -1 with its errno.
  return ::sendmmsg(fd, msgs, count, 0);
#else
  unsigned sent = 0;
  for (; sent < count; ++sent) {
    // Follows sendmmsg: a failure after the first datagram is reported as a short count, so the
    // caller meets the error when it retries from there.
    if (::sendmsg(fd, &msgs[sent].msg_hdr, 0) < 0) return sent > 0 ? static_cast<int>(sent) : -1;
  }
  return static_cast<int>(sent);
#endif
}

// Receives up to `count` datagrams without waiting; how many came (each
// one's length in msg_len), or -1 with errno when none did.
int recv_datagrams(int fd, MultiMsg* msgs, unsigned count) {
#if TERVIK_LINUX_API
  return ::recvmmsg(fd, msgs, count, MSG_DONTWAIT, nullptr);
#else
  unsigned got = 0;
  for (; got < count; ++got) {
    ssize_t n = ::recvmsg(fd, &msgs[got].msg_hdr, MSG_DONTWAIT);
    if (n < 0) return got > 0 ? static_cast<int>(got) : -1;
    // msg_len is filled in by hand because recvmsg gives the length as its return value, while
    // recv_loop reads it from the message as recvmmsg leaves it.
    msgs[got].msg_len = static_cast<unsigned>(n);
  }
  return static_cast<int>(got);
#endif
}

}  // namespace

// ---------------------------------------------------------------------------
// EndpointState

void EndpointState::open_socket() {
  using asio::ip::udp;
  boost::system::error_code ec;
  if (opts.bind && !opts.bind->is_unspecified()) {
    const SocketAddress& b = *opts.bind;
    asio::ip::address ip = to_asio_address(b);
    sock.open(b.is_ipv6() ? udp::v6() : udp::v4());
    if (b.is_ipv6()) sock.set_option(asio::ip::v6_only(true));
    sock.bind(udp::endpoint(ip, b.port()));
    v6_socket = b.is_ipv6();
  } else {
    std::uint16_t port = opts.bind ? opts.bind->port() : 0;
    bool want_v4_only = opts.bind && !opts.bind->is_ipv6();
    if (!want_v4_only) {
      // Errors go to ec instead of being thrown, since a host without IPv6 is no failure: each
      // step runs only if the one before it worked, and a half-opened socket is closed so that the
      // IPv4 attempt can open it again.
      sock.open(udp::v6(), ec);
      if (!ec) sock.set_option(asio::ip::v6_only(false), ec);
      if (!ec) sock.bind(udp::endpoint(udp::v6(), port), ec);
      if (ec && sock.is_open()) sock.close();
      v6_socket = !ec;
    }
    // Reached for an IPv4 wildcard and also when the dual-stack attempt failed. Here errors do
    // throw, as there is nothing left to fall back to.
    if (!v6_socket) {
      sock.open(udp::v4());
      sock.bind(udp::endpoint(udp::v4(), port));
    }
  }
  // send_batch passes no MSG_DONTWAIT, so it relies on this: a full socket buffer must give
  // EAGAIN, not stall the strand.
  sock.non_blocking(true);
  int fd = sock.native_handle();
  // Child processes (agent sessions, the restart helper and the daemon it
  // starts) must not keep the endpoint's port.
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  int size = SOCKET_BUFFER;
#if TERVIK_LINUX_API
  // Root may go past the system's buffer limit; others get what it allows.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  // The result is ignored on purpose: without GRO the control message is missing, and recv_loop
  // takes each message as one datagram.
  int one = 1;
  setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
#else
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
#endif
  // getsockname reads this length as the room available and overwrites it with the real one. The
  // call also yields the port the system chose when port 0 was asked for.
  local.len = sizeof local.storage;
  if (getsockname(fd, local.sa(), &local.len) != 0) throw system_error(errno);
  bound = from_sockaddr(local.sa());
  if (v6_socket && local.sa()->sa_family == AF_INET6) {
    // Report the dual-stack wildcard as [::].
    bound = SocketAddress::from_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<sockaddr_in6*>(&local.storage)->sin6_addr),
                  16),
        bound.port());
  }
}

// Sends `len` bytes as datagrams of `seg` bytes, the last one possibly shorter. False means the
// unsent part was copied to pending_tx and a wait was started, so the caller must not send it
// again. True means there is nothing to retry, which includes datagrams the network refused.
bool EndpointState::send_batch(const quic::Addr& to, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  // Both conditions matter: close_all sets `closed` first and closes the socket last, and the
  // close packets sent in between must still get through.
  if (closed && !sock.is_open()) return true;
  if (tx_blocked) {
    // Only close packets come here while blocked; they are best effort.
    return true;
  }
  int fd = sock.native_handle();
  // iovec has no const form; sendmsg only reads through the pointer.
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.sa());
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  bool gso = len > seg && gso_ok;
#if TERVIK_LINUX_API
  // CMSG_FIRSTHDR treats the buffer as a cmsghdr, hence the alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (gso) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // The kernel takes the UDP_SEGMENT size as exactly 16 bits, so the size_t is narrowed before
    // its bytes are copied.
    std::uint16_t s16 = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
  }
#endif
  if (len > seg && !gso_ok) {
    // No GSO: the datagrams go in one batch (or a few).
    std::array<MultiMsg, BATCH_SEGMENTS> msgs{};
    std::array<iovec, BATCH_SEGMENTS> iovs;
    std::size_t count = 0;
    // With len 3000 and seg 1200 the offsets are 0, 1200 and 2400, and the lengths 1200, 1200 and
    // 600.
    for (std::size_t off = 0; off < len && count < BATCH_SEGMENTS; off += seg, ++count) {
      iovs[count] = {const_cast<std::uint8_t*>(data + off), std::min(seg, len - off)};
      msghdr& h = msgs[count].msg_hdr;
      h.msg_name = const_cast<sockaddr*>(to.sa());
      h.msg_namelen = to.len;
      h.msg_iov = &iovs[count];
      h.msg_iovlen = 1;
    }
    std::size_t done = 0;
    // `done` counts datagrams that were sent or given up. A short count from send_datagrams just
    // moves it on, and the next call starts at the first one left.
    while (done < count) {
      send_calls++;
      int n = send_datagrams(fd, msgs.data() + done, static_cast<unsigned>(count - done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Every datagram before `done` has the full size, so the multiple is exact: with len 3000,
        // seg 1200 and two done, the last 600 bytes from offset 2400 are kept.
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
    // The bytes are copied because the caller's buffer need not outlive this call. Keeping
    // pending_seg with them lets the retry cut them at the same places.
    pending_tx.assign(data, data + len);
    pending_seg = seg;
    pending_to = to;
    tx_blocked = true;
    start_tx_wait();
    return false;
  }
  // These errors are taken to mean that segmentation offload doesn't work here, so it is turned
  // off for the whole endpoint and the same data is sent again. The recursion is one level deep,
  // since a cleared gso_ok leads to the batch path above.
  if (gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
    gso_ok = false;
    return send_batch(to, data, len, seg);
  }
  // Unreachable networks and the like: the datagrams are lost, as on the wire.
  return true;
}

// Waits until the socket can be written, sends the parked datagrams and then lets the waiting
// connections flush. The handler holds a shared_ptr, so the state outlives the wait.
void EndpointState::start_tx_wait() {
  sock.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
    if (ec || !self->sock.is_open()) return;
    // Must come before the send_batch call below, which drops its data and returns true while
    // tx_blocked is set.
    self->tx_blocked = false;
    // Moved out first, because a send that blocks again assigns to pending_tx and would otherwise
    // read from the vector it is overwriting.
    auto data = std::move(self->pending_tx);
    self->pending_tx.clear();
    if (!self->send_batch(self->pending_to, data.data(), data.size(), self->pending_seg)) {
      return;  // blocked again; waits once more
    }
    // The list is taken over before the walk, so a connection that has to wait again can be added
    // to waiting_flush without disturbing the loop. The weak references skip connections that have
    // gone.
    auto waiting = std::move(self->waiting_flush);
    self->waiting_flush.clear();
    for (auto& w : waiting) {
      if (auto c = w.lock()) c->flush();
    }
  });
}

// Picks the packet size for the worst path the connection may use: with relays enabled, even a
// direct non-loopback connection gets the smaller inner size, so its packets still fit if they
// have to go through a relay.
std::size_t EndpointState::conn_payload(const SocketAddress& remote, bool relayed) const {
  if (relayed || (relays_enabled() && !remote.is_loopback())) return RELAY_INNER_PAYLOAD;
  return payload_for(remote);
}

// Builds a client or server connection from `spec`, creates its QUIC engine and enters it in
// by_cid and conns. Nothing is sent here: connect() flushes a client afterwards, and
// route_packet's callers hand a server its first packet.
std::shared_ptr<ConnState> EndpointState::create_conn(const ConnSpec& spec) {
  auto c = std::make_shared<ConnState>(shared_from_this(), strand);
  c->server = spec.server;
  c->relay_peer = spec.relay_peer;
  if (spec.direct) {
    auto& p = c->direct_path(*spec.direct);
    // A server's first path is where the Initial came from.
    p.confirmed = spec.server;
  }
  if (spec.link) c->relay_path(spec.link);
  c->choose_path();
  quic::ConnConfig cfg;
  cfg.server = spec.server;
  cfg.local = virtual_local();
  cfg.remote = virtual_remote();
  cfg.dcid = spec.dcid;
  cfg.scid = random_bytes(quic::CID_LENGTH);
  cfg.original_dcid = spec.original_dcid;
  cfg.version = spec.version;
  cfg.credentials = tls.credentials();
  // A server offers every protocol of the endpoint; a client asks for just the one it dials with.
  cfg.alpns = spec.server ? opts.alpns : std::vector<std::string>{spec.alpn};
  cfg.idle_timeout_ns = to_ns(spec.idle_timeout.value_or(opts.idle_timeout));
  cfg.handshake_timeout_ns = to_ns(opts.handshake_timeout);
  auto keep_alive = spec.keep_alive.value_or(opts.keep_alive);
  // Zero and negative durations both become 0.
  c->keep_alive_ns = keep_alive.count() > 0 ? to_ns(keep_alive) : 0;
  bool datagrams = spec.datagrams || engine_opts.relay_server;
  if (datagrams) {
    // A relay connection carries whole packets of other connections from
    // its first packet on: no growing into the size by probing.
    cfg.max_udp_payload = STANDARD_UDP_PAYLOAD;
    cfg.fixed_payload = true;
    cfg.max_datagram_frame = RELAY_MAX_DATAGRAM;
  } else {
    cfg.max_udp_payload = conn_payload(c->remote_sa, spec.link != nullptr);
    // Follows from the size just chosen: a connection whose packets may be larger than the relay's
    // inner size must not be marked as able to move to a relay.
    c->relay_capable = relays_enabled() && cfg.max_udp_payload <= RELAY_INNER_PAYLOAD;
  }
  // handle_unroutable writes its stateless resets with this same key.
  cfg.reset_key = reset_key;
  cfg.stream_window = STREAM_WINDOW;
  cfg.conn_window = CONN_WINDOW;
  cfg.max_streams = opts.max_streams > 0 ? opts.max_streams : MAX_STREAMS;
  cfg.ack_threshold = ACK_THRESHOLD;
  cfg.now_ns = now_ns();
  c->q = quic::QuicConn::create(cfg, *c);
  // The peer addresses its packets to this id. The key goes into both c->cids and by_cid, and
  // route_packet finds the connection through the latter.
  auto key = cid_key(cfg.scid);
  c->cids.push_back(key);
  by_cid[key] = c;
  // Until the client has seen the server's own id it keeps using the one it made up. Without this
  // second entry a repeated Initial would be taken for a new client and open another connection.
  if (spec.server) {
    auto okey = cid_key(spec.original_dcid);
    c->cids.push_back(okey);
    by_cid[okey] = c;
  }
  conns.insert(c);
  return c;
}

namespace {
// The connection a packet belongs to, or a new incoming one for a client's
// first Initial (`make` builds it); nullptr when the packet is for nobody.
// A datagram that belongs to no connection and has a probe's form sets
// `probe` instead.
template <typename Make>
std::shared_ptr<ConnState> route_packet(EndpointState& ep, std::span<const std::uint8_t> data, Make&& make,
                                        bool* probe = nullptr) {
  std::span<const std::uint8_t> dcid;
  bool long_header = false;
  // Data without a readable connection id can still be a probe; the callers handle both outcomes.
  if (!quic::QuicConn::packet_dcid(data, dcid, long_header)) {
    if (probe) *probe = is_probe(data);
    return nullptr;
  }
  // Known ids are looked up before the probe test, so a connection's packet that happens to look
  // like a probe still reaches its connection.
  auto it = ep.by_cid.find(std::string_view(reinterpret_cast<const char*>(dcid.data()), dcid.size()));
  if (it != ep.by_cid.end()) return it->second;
  // handle_relayed passes no `probe`, so this test applies to datagrams straight from the socket.
  if (probe && is_probe(data)) {
    *probe = true;
    return nullptr;
  }
  // A client's first packet has a long header; a short header with an unknown id can at most lead
  // to a stateless reset, which the caller looks into.
  if (!long_header || ep.closed) return nullptr;
  EndpointState::ConnSpec spec;
  spec.server = true;
  if (!quic::QuicConn::parse_initial(data, spec.original_dcid, spec.dcid, spec.version)) return nullptr;
  // Bounds the work strangers can cause. A new connection enters both terms, since below it is
  // counted as a handshake and also queued for accept().
  if (ep.incoming.size() + ep.handshaking_servers >= MAX_PENDING_INCOMING) return nullptr;
  std::shared_ptr<ConnState> c;
  try {
    // The caller adds how the packet came: a direct address, or a relay link with the sender's
    // key.
    make(spec);
    c = ep.create_conn(spec);
  } catch (const std::exception&) {
    // A connection that can't be set up costs this one packet; an exception let through would end
    // the receive loop.
    return nullptr;
  }
  ++ep.handshaking_servers;
  ep.incoming.push_back(c);
  // Wakes accept(), so the application can be handed a connection whose handshake is still
  // running.
  ep.incoming_signal.notify();
  return c;
}
}  // namespace

// Takes one datagram after recv_loop has split any joined ones. It tries relay deliveries, then
// connections and probes, and leaves the rest to handle_unroutable. Connections that got something
// are added to `touched` and flushed by the caller.
void EndpointState::handle_datagram(std::span<const std::uint8_t> data, const quic::Addr& from,
                                    std::vector<std::shared_ptr<ConnState>>& touched) {
  datagrams_received++;
  if (opts.test_drop_rate > 0 && drop_dist(drop_rng) < opts.test_drop_rate) {
    dropped++;
    return;
  }
  // A first byte that matches is not proof enough: if no relay claims the datagram, it goes on as
  // an ordinary packet.
  if (!data.empty() && data[0] == RELAY_PLAIN_DELIVER && handle_plain_delivery(data, from, touched)) return;
  SocketAddress from_sa = from_sockaddr(from.sa());
  bool probe = false;
  auto c = route_packet(
      *this, data, [&](ConnSpec& spec) { spec.direct = from_sa; }, &probe);
  if (probe) {
    handle_probe(data, from);
    return;
  }
  if (!c) {
    handle_unroutable(data, &from, &from_sa, nullptr, nullptr);
    return;
  }
  c->on_packet(data, &from_sa, nullptr);
  // The flag keeps a connection in the list once however many packets it gets in a round;
  // recv_loop clears it before flushing.
  if (!c->touched && !c->is_closed()) {
    c->touched = true;
    touched.push_back(c);
  }
}

// Handles a relay's unencrypted envelope: one type byte, the token, the sender's key, then the
// inner packet. Returns false, leaving the datagram untouched, unless a registered relay matches
// on both address and token.
bool EndpointState::handle_plain_delivery(std::span<const std::uint8_t> data, const quic::Addr& from,
                                          std::vector<std::shared_ptr<ConnState>>& touched) {
  // An envelope with exactly the header's length carries no packet, so at least one more byte is
  // needed.
  if (data.size() <= RELAY_PLAIN_HEADER || !relays_enabled()) return false;
  SocketAddress from_sa = from_sockaddr(from.sa());
  for (const auto& list : {&relays, &extra_relays}) {
    for (const auto& l : *list) {
      if (!l->token || !l->registered || !(l->server == from_sa)) continue;
      // The comparison takes the same time wherever the bytes differ, so timing doesn't reveal how
      // much of a guessed token was right.
      if (sodium_memcmp(l->token->data(), data.data() + 1, RELAY_TOKEN_BYTES) != 0) continue;
      PublicKey sender;
      std::memcpy(sender.data(), data.data() + 1 + RELAY_TOKEN_BYTES, RELAY_KEY_BYTES);
      relayed_plain_received++;
      // Passing `touched` on makes the connection flush with the rest of the receive round instead
      // of scheduling its own flush.
      handle_relayed(l, sender, data.subspan(RELAY_PLAIN_HEADER), &touched);
      return true;
    }
  }
  return false;
}

// Takes a packet that came through a relay, with the sender's key as the relay names it. `touched`
// is null when the caller has no round of flushes to join; the connection then schedules its own.
void EndpointState::handle_relayed(const std::shared_ptr<RelayLink>& link, const PublicKey& sender,
                                   std::span<const std::uint8_t> packet,
                                   std::vector<std::shared_ptr<ConnState>>* touched) {
  relayed_received++;
  if (!relays_enabled() || packet.empty()) return;
  auto c = route_packet(*this, packet, [&](ConnSpec& spec) {
    spec.link = link;
    spec.relay_peer = sender;
  });
  if (!c) {
    handle_unroutable(packet, nullptr, nullptr, link, &sender);
    return;
  }
  // The relay names the sender; a connection only ever takes a relay's
  // packets from the key it talks to.
  const PublicKey& peer = c->phase == ConnState::Phase::established ? c->remote_key
                          : c->relay_peer                           ? *c->relay_peer
                          : c->expected_key                         ? *c->expected_key
                                                                    : sender;
  // The key to match is the strongest one known: the established peer's, then the one noted for
  // the relay, then the one dialled. With none of these the sender is compared with itself and
  // passes.
  if (peer != sender) return;
  // From here on the connection is tied to this key, so before it is established a packet from
  // another sender fails the check above.
  if (!c->relay_peer) c->relay_peer = sender;
  c->on_packet(packet, nullptr, link.get());
  if (!touched) {
    c->schedule_flush();
  } else if (!c->touched && !c->is_closed()) {
    c->touched = true;
    touched->push_back(c);
  }
}

// Deals with packets that no connection claimed: first as a reset meant for one of ours, then by
// answering with a reset. Exactly one way in is described, either `from` and `from_sa` for a
// direct packet or `link` and `sender` for a relayed one.
void EndpointState::handle_unroutable(std::span<const std::uint8_t> data, const quic::Addr* from,
                                      const SocketAddress* from_sa, const std::shared_ptr<RelayLink>& link,
                                      const PublicKey* sender) {
  // Only a short header packet can be a stateless reset or ask for one.
  if (data.size() < quic::MIN_STATELESS_RESET || (data[0] & 0x80) != 0) return;
  // A reset that ends one of our connections: it came the way the
  // connection talks to that peer, and carries the token of a connection id
  // the peer gave it.
  std::vector<std::shared_ptr<ConnState>> reset;
  // A reset carries no usable connection id, so by_cid can't help and each connection has to be
  // tried.
  for (const auto& c : conns) {
    if (c->phase != ConnState::Phase::established || !c->q) continue;
    bool on_path = std::any_of(c->paths.begin(), c->paths.end(), [&](const PathState& p) {
      if (sender) return p.kind == PathState::Kind::relay && p.link == link;
      return p.kind == PathState::Kind::direct && from_sa && p.addr == *from_sa;
    });
    // Several peers can share one relay link, so the path alone doesn't tell whose packet it is.
    if (sender && c->remote_key != *sender) on_path = false;
    if (on_path && c->q->is_stateless_reset(data)) reset.push_back(c);
  }
  if (!reset.empty()) {
    // Acting after the walk means a handler that removes its connection can't upset the iteration
    // over conns.
    for (auto& c : reset) c->on_peer_reset();
    return;
  }
  // A packet for a connection this endpoint does not know (it was made by
  // an earlier run of this machine, or it ended): a stateless reset tells
  // the sender at once. It is shorter than the packet, so two endpoints
  // that both lost a connection cannot keep answering each other.
  if (engine_opts.relay_server || closed || data.size() < RESET_TRIGGER_MIN) return;
  std::span<const std::uint8_t> dcid;
  bool long_header = false;
  // This endpoint gives out ids of CID_LENGTH bytes, so an id of another length can't be one of
  // its own.
  if (!quic::QuicConn::packet_dcid(data, dcid, long_header) || long_header || dcid.size() != quic::CID_LENGTH) {
    return;
  }
  std::uint64_t now = now_ns();
  // A token bucket limits the replies: each second adds RESET_RATE, up to RESET_BURST, and half a
  // second adds half of RESET_RATE. On the first call there is no earlier time to measure from, so
  // the initial budget stands.
  if (reset_budget_ns != 0) {
    reset_budget = std::min(RESET_BURST, reset_budget + static_cast<double>(now - reset_budget_ns) * 1e-9 * RESET_RATE);
  }
  reset_budget_ns = now;
  if (reset_budget < 1.0) return;
  // Charged before writing, so an attempt that yields no reset also costs one.
  reset_budget -= 1.0;
  std::uint8_t buf[RESET_SIZE_MAX];
  std::size_t n = quic::QuicConn::write_stateless_reset(buf, std::min(sizeof buf, data.size() - 1), reset_key, dcid);
  if (n == 0) return;
  if (sender && link) {
    // Goes back the way the packet came. The segment size equals the length, which makes it a
    // single packet.
    link->relay_packets(*sender, buf, n, n);
    relayed_sent++;
  } else if (from && sock.is_open()) {
    ::sendto(sock.native_handle(), buf, n, MSG_DONTWAIT, from->sa(), from->len);
  }
}

// Reads datagrams in bounded rounds and flushes the connections they touched after each round.
// `self` keeps the state alive until the loop ends, which happens once close_all has closed the
// socket.
boost::asio::awaitable<void> EndpointState::recv_loop() {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<ConnState>> touched;
  const int fd = sock.native_handle();
  // True when the last round emptied the socket. Starting with true makes the first pass wait for
  // data.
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
    // The bound keeps a steady flood from starving the flushes and timers that share the strand.
    for (int i = 0; i < RECV_BATCH && !drained; ++i) {
      std::array<quic::Addr, RECV_MESSAGES> from;
      std::array<iovec, RECV_MESSAGES> iov;
      std::array<MultiMsg, RECV_MESSAGES> msgs{};
      alignas(cmsghdr) char control[RECV_MESSAGES][CMSG_SPACE(sizeof(int)) * 2];
      for (unsigned m = 0; m < RECV_MESSAGES; ++m) {
        // Each message gets its own slice of rxbuf, large enough for a run of joined datagrams.
        iov[m] = {rxbuf.data() + m * RECV_BUFFER, RECV_BUFFER};
        msghdr& h = msgs[m].msg_hdr;
        h.msg_name = from[m].sa();
        // Set again for every call, because the kernel overwrites the name and control lengths
        // with what it used.
        h.msg_namelen = sizeof from[m].storage;
        h.msg_iov = &iov[m];
        h.msg_iovlen = 1;
        h.msg_control = control[m];
        h.msg_controllen = sizeof control[m];
      }
      recv_calls++;
      int got = recv_datagrams(fd, msgs.data(), RECV_MESSAGES);
      if (got < 0) {
        // ECONNREFUSED reports an earlier send that a peer's host turned away; it says nothing
        // about the queue, so reading goes on.
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        drained = true;  // EAGAIN, or a socket error that a wait reports again
        break;
      }
      for (int m = 0; m < got; ++m) {
        msghdr& h = msgs[m].msg_hdr;
        from[m].len = h.msg_namelen;
        std::size_t n = msgs[m].msg_len;
        // Without a GRO message the whole buffer is one datagram.
        std::size_t seg = n;
#if TERVIK_LINUX_API
        // GRO joins datagrams of one size; the control message gives it.
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int gs = 0;
            std::memcpy(&gs, CMSG_DATA(cm), sizeof gs);
            // A zero segment size would keep the splitting loop below from ever advancing.
            if (gs > 0) seg = static_cast<std::size_t>(gs);
          }
        }
#endif
        std::uint8_t* base = rxbuf.data() + m * RECV_BUFFER;
        // The sink gets the joined run as it came, with its segment size, and these datagrams
        // bypass handle_datagram.
        if (plain_relay_sink && n > 0 && base[0] == RELAY_PLAIN_SEND) {
          plain_relay_sink(base, n, seg, from[m], touched);
          continue;
        }
        // With n 3000 and seg 1200 this hands over 1200, 1200 and 600 bytes. An empty datagram
        // makes no pass at all.
        for (std::size_t off = 0; off < n; off += seg) {
          handle_datagram(std::span(base + off, std::min(seg, n - off)), from[m], touched);
        }
      }
      // Fewer messages than asked for means the queue ran empty, which saves a call that would
      // just return EAGAIN.
      if (got < static_cast<int>(RECV_MESSAGES)) drained = true;
    }
    // One flush per connection answers everything the round brought. The flag is cleared first so
    // that the next round can list the connection again.
    for (auto& c : touched) {
      c->touched = false;
      c->flush();
    }
    touched.clear();
  }
}

// Runs on the strand. The order matters: `closed` is set first so that woken waiters see it, the
// connections send their close packets next, and the socket goes last.
void EndpointState::close_all() {
  // Endpoint::close and the handle's destructor can both lead here; the exchange lets the first
  // one do the work.
  if (closed.exchange(true)) return;
  for (const auto& list : {&relays, &extra_relays}) {
    for (const auto& l : *list) l->retry_timer.cancel();
  }
  // A copy, because closing a connection may take it out of conns.
  std::vector<std::shared_ptr<ConnState>> all(conns.begin(), conns.end());
  for (auto& c : all) c->close(0, "endpoint closed");
  online_signal.notify();
  incoming.clear();
  // accept() wakes, finds `closed` set and returns nullopt.
  incoming_signal.notify();
  boost::system::error_code ec;
  sock.close(ec);
}

}  // namespace detail

using namespace detail;

// --- Endpoint ---

Endpoint::Endpoint() noexcept = default;
Endpoint::Endpoint(std::shared_ptr<EndpointState> state) noexcept : state_(std::move(state)) {}
Endpoint::Endpoint(Endpoint&&) noexcept = default;
// An endpoint that is overwritten gets closed, as if its handle had been destroyed.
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
// Closing is posted, not waited for: the lambda owns the state, and the close packets go out when
// the strand next runs. Await close() first when they must be sent before the executor stops.
Endpoint::~Endpoint() {
  if (!state_) return;
  auto s = std::move(state_);
  // Posting can throw, for instance when memory runs out, and a destructor must not let that
  // escape.
  try {
    asio::post(s->strand, [s] { s->close_all(); });
  } catch (...) {
  }
}

namespace detail {

boost::asio::awaitable<Endpoint> bind_endpoint(const EndpointOptions& options, EngineOptions engine) {
  // libsodium returns 1 when it was already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) fail("libsodium failed to initialise");
  if (options.alpns.empty()) fail("binding endpoint: no application protocol given");
  std::string where = options.bind ? options.bind->to_string() : "[::]:0";
  std::shared_ptr<EndpointState> state;
  with_context(fmt::format("binding {}", where), [&] {
    state = std::make_shared<EndpointState>(options, engine);
    state->open_socket();
  });
  // The loop holds its own reference to the state, so dropping the handle alone doesn't end it;
  // close_all does.
  asio::co_spawn(state->strand, state->recv_loop(), asio::detached);
  auto start = [state] { state->start_relays(); };
  // Posted so that relay state is touched on the strand. Binding doesn't wait for a relay to
  // answer; wait_online does that.
  asio::post(state->strand, start);
  co_return Access::endpoint(std::move(state));
}

// A socket bound to one address reports just that. For a wildcard it lists the interfaces'
// addresses with the bound port; loopback ones are included.
std::vector<SocketAddress> EndpointState::local_addresses() const {
  const SocketAddress& b = bound;
  if (!b.is_unspecified()) return {b};
  std::vector<SocketAddress> out;
  ifaddrs* list = nullptr;
  // Without an interface list the wildcard address itself is the best answer left.
  if (getifaddrs(&list) != 0) return {b};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface without an address has a null pointer here.
    if (!i->ifa_addr) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    if (fam == AF_INET6 && !v6_socket) continue;
    SocketAddress a = from_sockaddr(i->ifa_addr);
    // Matches fe80::/10: the mask keeps the top two bits of the second byte, so fe80 and febf
    // match and fec0 doesn't. Such an address means nothing to a peer without the interface it
    // belongs to.
    if (a.is_ipv6() && a.ip_bytes()[0] == 0xfe && (a.ip_bytes()[1] & 0xc0) == 0x80) continue;  // link-local
    a.set_port(b.port());
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

// Copies what the strand knows into a form that address() can read from any thread. The values are
// gathered before the lock is taken, so it is held for just the move.
void EndpointState::publish_snapshot() {
  Snapshot snap;
  snap.observed = observed_addresses();
  if (auto* home = home_relay()) snap.home_relay = home->url;
  std::lock_guard lock(snapshot_mu);
  snapshot = std::move(snap);
}

}  // namespace detail

// `options` is a reference, so it must stay alive until the returned awaitable has been awaited.
boost::asio::awaitable<Endpoint> Endpoint::bind(const EndpointOptions& options) {
  co_return co_await detail::bind_endpoint(options, {});
}

// Like the other plain getters here, this needs a handle that holds a state; a default-constructed
// or moved-from one has none.
const PublicKey& Endpoint::id() const { return state_->id; }

SocketAddress Endpoint::bound_address() const { return state_->bound; }

std::vector<SocketAddress> Endpoint::local_addresses() const { return state_->local_addresses(); }

// Gathers the addresses to hand to a peer: local ones first, then those observed from outside,
// then the mapped ones, without duplicates, plus the home relay if there is one.
DialAddress Endpoint::address() const {
  DialAddress a{state_->id, local_addresses(), {}};
  EndpointState::Snapshot snap;
  {
    std::lock_guard lock(state_->snapshot_mu);
    snap = state_->snapshot;
  }
  for (const auto& o : snap.observed) {
    if (std::find(a.direct.begin(), a.direct.end(), o) == a.direct.end()) a.direct.push_back(o);
  }
  {
    std::lock_guard lock(state_->snapshot_mu);
    for (const auto& m : state_->mapped) {
      if (std::find(a.direct.begin(), a.direct.end(), m) == a.direct.end()) a.direct.push_back(m);
    }
  }
  if (!snap.home_relay.empty()) a.relays.push_back(snap.home_relay);
  return a;
}

void Endpoint::set_mapped_addresses(std::vector<SocketAddress> addrs) {
  auto ep = state_;
  if (!ep) return;
  {
    std::lock_guard lock(ep->snapshot_mu);
    // An unchanged list returns here, so repeating the same mapping doesn't set off another round
    // of relay updates and probes.
    if (ep->mapped == addrs) return;
    ep->mapped = std::move(addrs);
  }
  // As after a network change: the relays learn the new addresses, and
  // relayed connections ask their peers to probe them.
  asio::post(ep->strand, [ep] { ep->network_changed(); });
}

// Waits until a home relay is available, the limit passes or the endpoint closes, and returns true
// just in the first case. An endpoint without relays has nothing to wait for and counts as online
// at once.
boost::asio::awaitable<bool> Endpoint::wait_online(std::chrono::milliseconds limit) {
  auto ep = state_;
  if (!ep) co_return false;
  auto op = [ep, limit]() -> boost::asio::awaitable<bool> {
    if (ep->closed) co_return false;
    if (!ep->relays_enabled() || ep->home_relay()) co_return true;
    // Shared with the timer's handler, which may still be queued after this coroutine has
    // finished.
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer timer(ep->strand, limit);
    timer.async_wait([ep, expired](boost::system::error_code ec) {
      // Destroying the timer on an early return cancels the wait and lands here with an error.
      if (ec) return;
      *expired = true;
      ep->online_signal.notify();
    });
    while (!ep->closed && !ep->home_relay() && !*expired) co_await ep->online_signal.wait();
    co_return !ep->closed && ep->home_relay() != nullptr;
  };
  co_return co_await on_strand(ep->strand, std::move(op));
}

void Endpoint::network_changed() {
  auto ep = state_;
  if (!ep) return;
  asio::post(ep->strand, [ep] { ep->network_changed(); });
}

// Dials every usable address at once, plus one relay, and returns the first connection to be
// established. The others are closed, and if all fail the error joins their reasons. `addr` and
// `alpn` are copied because the work runs later on the strand.
boost::asio::awaitable<Connection> Endpoint::connect(const DialAddress& addr, std::string_view alpn) {
  auto ep = state_;
  if (!ep) throw TransportError(TransportError::Kind::closed, "endpoint is not open");
  std::string protocol(alpn);
  auto op = [ep, addr, protocol]() -> boost::asio::awaitable<Connection> {
    if (ep->closed) throw TransportError(TransportError::Kind::closed, "endpoint is closed");
    std::vector<SocketAddress> targets;
    auto add_target = [&](const SocketAddress& a) {
      // An IPv4 socket can't send to IPv6 addresses. Dropping them here means a list made up of
      // nothing else counts as empty and leads to the relay lookup below.
      if (a.is_ipv6() && !ep->v6_socket) return;
      if (a.is_unspecified() || a.port() == 0) return;
      if (std::find(targets.begin(), targets.end(), a) == targets.end()) targets.push_back(a);
    };
    for (const auto& a : addr.direct) add_target(a);
    std::vector<std::string> relay_urls = ep->relays_enabled() ? addr.relays : std::vector<std::string>{};
    if (targets.empty() && relay_urls.empty() && ep->relays_enabled()) {
      // Nothing known: ask the relays where the key is.
      for (const auto& link : ep->relays) {
        auto found = co_await link->lookup(addr.key);
        // A relay that answers but knows neither a presence nor an address is no help, so the next
        // one is asked.
        if (!found || (!found->online && found->observed.empty() && found->addrs.empty())) continue;
        if (!found->observed.empty()) {
          // The text comes from a relay; one address that doesn't parse is skipped and the dial
          // goes on with the rest.
          try {
            add_target(SocketAddress::parse(found->observed));
          } catch (const std::exception&) {
          }
        }
        for (const auto& t : found->addrs) {
          try {
            add_target(SocketAddress::parse(t));
          } catch (const std::exception&) {
          }
        }
        if (found->online) relay_urls.push_back(link->url);
        if (!found->relay.empty() && found->relay != link->url) relay_urls.push_back(found->relay);
        break;
      }
    }
    std::shared_ptr<RelayLink> via;
    // The first URL that yields a link is used; the remaining ones are not tried.
    for (const auto& u : relay_urls) {
      if ((via = ep->link_for(u))) break;
    }
    if (targets.empty() && !via) {
      throw TransportError(TransportError::Kind::failed,
                           ep->relays_enabled() ? fmt::format("no address known for {}", short_key(addr.key))
                                                : fmt::format("no usable direct address for {}", short_key(addr.key)));
    }
    // One signal serves all attempts: whichever of them notifies it, the loop below wakes and
    // looks at each attempt again.
    auto signal = std::make_shared<Signal>(ep->strand);
    std::vector<std::shared_ptr<ConnState>> attempts;
    auto abandon_all = [&](std::string_view why) {
      for (auto& a : attempts) {
        if (!a->is_closed()) a->close(0, why);
      }
    };
    try {
      std::vector<EndpointState::ConnSpec> specs;
      for (const auto& t : targets) {
        EndpointState::ConnSpec spec;
        spec.direct = t;
        specs.push_back(std::move(spec));
      }
      if (via) {
        EndpointState::ConnSpec spec;
        spec.link = via;
        spec.relay_peer = addr.key;
        specs.push_back(std::move(spec));
      }
      for (auto& spec : specs) {
        spec.alpn = protocol;
        spec.dcid = random_bytes(quic::CID_LENGTH);
        auto c = ep->create_conn(spec);
        // The address alone doesn't prove who answers; the connection is told which key it has to
        // find there.
        c->expected_key = addr.key;
        c->dial_signal = signal;
        // A direct connection keeps the relay as its way back to the peer.
        if (via && !spec.link) c->fallback_link = via;
        // Listed before its first flush, so that an exception from there on still gets the attempt
        // closed.
        attempts.push_back(c);
        c->flush();
      }
      for (;;) {
        std::shared_ptr<ConnState> winner;
        // There is at least one attempt, since an empty target list without a relay has thrown
        // above; this can't stay true for want of attempts.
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
          // The error is a timeout only if every attempt timed out. If one of two addresses timed
          // out and the other was refused, the kind is `failed` and both texts are joined with ";
          // ".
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
      // Also runs for the error thrown just above, where the attempts are closed already and get
      // skipped.
      abandon_all("dial abandoned");
      throw;
    }
  };
  co_return co_await on_strand(ep->strand, std::move(op));
}

boost::asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto ep = state_;
  if (!ep) co_return std::nullopt;
  auto op = [ep]() -> boost::asio::awaitable<std::optional<Incoming>> {
    // The queue is checked again after each wake, as another accept() may have taken the
    // connection first.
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

// Joins the paths of every established connection to `key`. None at all gives nullopt, not an
// empty list.
boost::asio::awaitable<std::optional<std::vector<PathInfo>>> Endpoint::path_info(const PublicKey& key) {
  auto ep = state_;
  if (!ep) co_return std::nullopt;
  auto op = [ep, key]() -> boost::asio::awaitable<std::optional<std::vector<PathInfo>>> {
    std::vector<PathInfo> paths;
    for (const auto& c : ep->conns) {
      if (c->phase == ConnState::Phase::established && c->remote_key == key) {
        for (auto& p : c->path_info()) paths.push_back(std::move(p));
      }
    }
    if (paths.empty()) co_return std::nullopt;
    co_return paths;
  };
  co_return co_await on_strand(ep->strand, std::move(op));
}

boost::asio::awaitable<void> Endpoint::close(std::chrono::milliseconds) {
  auto ep = state_;
  if (!ep) co_return;
  // Close packets go out synchronously and nothing waits for their
  // acknowledgement, so this finishes well within any sensible limit.
  auto op = [ep]() -> boost::asio::awaitable<void> {
    ep->close_all();
    co_return;
  };
  co_await on_strand(ep->strand, std::move(op));
}

// A handle without a state counts as closed.
bool Endpoint::is_closed() const { return !state_ || state_->closed; }

EndpointStats Endpoint::stats() const {
  EndpointStats s;
  s.datagrams_sent = state_->datagrams_sent;
  s.datagrams_received = state_->datagrams_received;
  s.send_calls = state_->send_calls;
  s.recv_calls = state_->recv_calls;
  s.dropped_by_test_hook = state_->dropped;
  s.relayed_sent = state_->relayed_sent;
  s.relayed_received = state_->relayed_received;
  s.probes_sent = state_->probes_sent;
  s.relayed_plain_sent = state_->relayed_plain_sent;
  s.relayed_plain_received = state_->relayed_plain_received;
  return s;
}

}  // namespace tervik::transport
