// The endpoint: its socket (batched sends and receives), dialling and
// accepting connections, and the public Endpoint handle.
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

using namespace detail;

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

