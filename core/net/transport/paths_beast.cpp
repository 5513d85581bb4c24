// Paths of a connection: which real way its packets take (a direct UDP
// address or a relay), probing direct addresses with pings and pongs, hole
// punching, and falling back to the relay when a direct path stops
// answering.
//
// A probe is a UDP datagram of 54 bytes that belongs to no connection (the
// bytes where a QUIC packet has its connection id name none of ours):
//
//     0      0x00
//     1..4   "TVKP"
//     5      1 ping, 2 pong
//     6..21  challenge: random in a ping, echoed by the pong
//     22..53 the sender's key
//
// A pong proves that the address answers (an off-path sender cannot know the
// challenge); the connection's own packets, which only the peer can make,
// count as well. Hole punching: a relay tells both sides each other's
// addresses at once, each side sends a burst of pings to them, and the pings
// open both NATs' mappings; the first pong makes that address the active
// path. While a relay is there to fall back on, the active direct path is
// pinged every PATH_PING_INTERVAL; after PATH_DEAD_AFTER unanswered pings it
// counts as failed and the relay takes over again.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <sodium.h>

#include "core/net/transport/engine.hpp"

namespace tervik::transport::detail {

namespace {

constexpr std::uint8_t PROBE_MAGIC[4] = {'T', 'V', 'K', 'P'};
constexpr std::size_t PROBE_SIZE = 54;  // bytes
constexpr std::uint8_t PING = 1;
constexpr std::uint8_t PONG = 2;

bool usable(const EndpointState& ep, const SocketAddress& a) {
  if (a.is_unspecified() || a.port() == 0) return false;
  if (a.is_ipv6() && !ep.v6_socket) return false;
  return true;
}

}  // namespace

PathState& ConnState::direct_path(const SocketAddress& addr) {
  for (auto& p : paths) {
    if (p.kind == PathState::Kind::direct && p.addr == addr) return p;
  }
  PathState p;
  p.kind = PathState::Kind::direct;
  p.addr = addr;
  p.sa = to_addr(addr, ep->v6_socket);
  paths.push_back(std::move(p));
  return paths.back();
}

PathState& ConnState::relay_path(const std::shared_ptr<RelayLink>& link) {
  for (auto& p : paths) {
    if (p.kind == PathState::Kind::relay && p.link == link) return p;
  }
  PathState p;
  p.kind = PathState::Kind::relay;
  p.addr = link->server;
  p.link = link;
  paths.push_back(std::move(p));
  return paths.back();
}

bool ConnState::has_relay_path() const {
  return std::any_of(paths.begin(), paths.end(), [](const PathState& p) { return p.kind == PathState::Kind::relay; });
}

void ConnState::choose_path() {
  int best = -1;
  // A confirmed direct path: the current one while it holds, else the one
  // heard from last.
  if (active >= 0) {
    const auto& cur = paths[static_cast<std::size_t>(active)];
    if (cur.kind == PathState::Kind::direct && cur.confirmed) best = active;
  }
  if (best < 0) {
    std::uint64_t latest = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const auto& p = paths[i];
      if (p.kind == PathState::Kind::direct && p.confirmed && (best < 0 || p.last_rx_ns > latest)) {
        best = static_cast<int>(i);
        latest = p.last_rx_ns;
      }
    }
  }
  for (std::size_t i = 0; best < 0 && i < paths.size(); ++i) {
    if (paths[i].kind == PathState::Kind::relay) best = static_cast<int>(i);
  }
  for (std::size_t i = 0; best < 0 && i < paths.size(); ++i) best = static_cast<int>(i);
  if (best == active) {
    publish_paths();
    return;
  }
  active = best;
  if (best >= 0) {
    auto& p = paths[static_cast<std::size_t>(best)];
    remote_sa = p.kind == PathState::Kind::relay && p.link ? p.link->server : p.addr;
    if (p.kind == PathState::Kind::direct && p.confirmed && has_relay_path()) arm_path_timer(PATH_PING_INTERVAL);
  }
  publish_paths();
}

void ConnState::note_rx(const SocketAddress* from, RelayLink* link, std::uint64_t now) {
  if (from) {
    if (!usable(*ep, *from)) return;
    if (ep->opts.test_relay_only && has_relay_path()) return;
    bool known = std::any_of(paths.begin(), paths.end(),
                             [&](const PathState& p) { return p.kind == PathState::Kind::direct && p.addr == *from; });
    PathState& p = direct_path(*from);
    p.last_rx_ns = now;
    if (!p.confirmed) {
      if (!known && phase == Phase::established && has_relay_path()) {
        // Only the peer makes packets of this connection, but a copy may be
        // replayed from anywhere: a new address is pinged before it is used.
        if (p.punch_pings == 0) p.punch_pings = 3;
        arm_path_timer(std::chrono::milliseconds(0));
        return;
      }
      p.confirmed = true;
      choose_path();
    }
    return;
  }
  bool known = false;
  for (auto& p : paths) {
    if (p.kind == PathState::Kind::relay && p.link.get() == link) {
      p.last_rx_ns = now;
      known = true;
    }
  }
  if (!link || phase != Phase::established) return;
  if (!known && relay_capable) {
    // The peer has turned to a relay: it stays a way back to it.
    relay_path(link->shared_from_this());
  }
  // The peer sends through the relay while the direct path we send on (and
  // ping, the relay being there) has gone quiet: it has most likely died
  // both ways; follow the peer at once instead of after our own pings give
  // up.
  PathState* a = active_path();
  if (known && a && a->kind == PathState::Kind::direct && a->confirmed && a->last_rx_ns != 0 &&
      now - a->last_rx_ns > 2 * to_ns(PATH_PING_INTERVAL)) {
    a->confirmed = false;
    a->unanswered = 0;
    choose_path();
    nudge();
    request_punch();
    arm_path_timer(PATH_PING_INTERVAL);
  } else if (!known) {
    watch_active_path();
  }
}

void ConnState::watch_active_path() {
  PathState* a = active_path();
  if (a && a->kind == PathState::Kind::direct && a->confirmed && has_relay_path()) arm_path_timer(PATH_PING_INTERVAL);
  publish_paths();
}

void ConnState::add_fallback_relay() {
  if (!relay_capable || has_relay_path() || !ep->relays_enabled() || is_closed() || phase != Phase::established) {
    return;
  }
  if (fallback_link) {
    relay_path(fallback_link);
    watch_active_path();
    return;
  }
  // An accepted connection: where the peer is registered, as this
  // endpoint's relays know it.
  auto self = shared_from_this();
  auto find = [self]() -> boost::asio::awaitable<void> {
    auto links = self->ep->relays;
    for (const auto& link : links) {
      if (self->is_closed() || self->has_relay_path()) co_return;
      auto found = co_await link->lookup(self->remote_key);
      if (!found || self->is_closed() || self->has_relay_path()) continue;
      std::shared_ptr<RelayLink> via;
      if (found->online) {
        via = link;
      } else if (!found->relay.empty()) {
        via = self->ep->link_for(found->relay);
      }
      if (!via) continue;
      self->relay_path(via);
      self->watch_active_path();
      co_return;
    }
  };
  asio::co_spawn(strand, std::move(find), asio::detached);
}

bool ConnState::transmit(const std::uint8_t* data, std::size_t len, std::size_t seg) {
  PathState* p = active_path();
  if (!p) return true;
  p->last_tx_ns = now_ns();
  if (p->kind == PathState::Kind::direct) return ep->send_batch(p->sa, data, len, seg);
  if (p->link) {
    const PublicKey& to = relay_peer ? *relay_peer : remote_key;
    ep->relayed_sent += (len + seg - 1) / seg;
    return p->link->relay_packets(to, data, len, seg);
  }
  return true;
}

void ConnState::queue_datagram(std::vector<std::uint8_t>&& d) {
  if (is_closed() || dgram_out_bytes + d.size() > RELAY_QUEUE_BYTES) return;
  dgram_out_bytes += d.size();
  dgram_out.push_back(std::move(d));
}

void ConnState::punch(const std::vector<SocketAddress>& addrs) {
  if (is_closed() || ep->opts.test_relay_only) return;
  bool any = false;
  for (const auto& a : addrs) {
    if (!usable(*ep, a)) continue;
    PathState& p = direct_path(a);
    if (p.confirmed) continue;
    p.punch_pings = PUNCH_PINGS;
    p.unanswered = 0;
    any = true;
  }
  if (any) arm_path_timer(std::chrono::milliseconds(0));
}

void ConnState::request_punch() {
  if (is_closed() || phase != Phase::established) return;
  std::uint64_t now = now_ns();
  if (last_punch_ns != 0 && now - last_punch_ns < PUNCH_MIN_GAP_NS) return;
  PathState* a = active_path();
  if (a && a->kind == PathState::Kind::direct && a->confirmed) return;
  for (auto& p : paths) {
    if (p.kind == PathState::Kind::relay && p.link && p.link->registered) {
      last_punch_ns = now;
      p.link->send(RelayPunch{key_hex(remote_key)});
      return;
    }
  }
}

void ConnState::arm_path_timer(std::chrono::milliseconds after) {
  if (is_closed()) return;
  auto at = std::chrono::steady_clock::now() + after;
  if (path_timer_armed && path_timer.expiry() <= at) return;
  path_timer_armed = true;
  path_timer.expires_at(at);
  path_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    auto self = w.lock();
    if (!self) return;
    if (ec) {
      // Cancelled by an earlier re-arm; the new wait is in place unless
      // the connection ended.
      return;
    }
    self->path_timer_armed = false;
    self->on_path_timer();
  });
}

void ConnState::on_path_timer() {
  if (is_closed()) return;
  std::uint64_t now = now_ns();
  bool bursting = false;
  bool watching = false;
  bool changed = false;
  bool relay = has_relay_path();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto& p = paths[i];
    if (p.kind != PathState::Kind::direct) continue;
    if (p.punch_pings > 0) {
      --p.punch_pings;
      randombytes_buf(p.challenge.data(), p.challenge.size());
      p.ping_sent_ns = now;
      ep->send_probe(false, p.sa, p.challenge);
      if (p.punch_pings > 0) bursting = true;
      continue;
    }
    if (p.confirmed && relay && static_cast<int>(i) == active) {
      watching = true;
      if (p.ping_sent_ns != 0 &&
          now - p.ping_sent_ns >= static_cast<std::uint64_t>(PATH_PING_INTERVAL.count()) * 1000000ull / 2) {
        if (++p.unanswered >= PATH_DEAD_AFTER) {
          p.confirmed = false;
          p.unanswered = 0;
          changed = true;
          continue;
        }
      }
      randombytes_buf(p.challenge.data(), p.challenge.size());
      p.ping_sent_ns = now;
      ep->send_probe(false, p.sa, p.challenge);
    }
  }
  if (changed) {
    choose_path();
    // What the dead path swallowed goes out again on the new one now.
    nudge();
    // The direct path may come back: ask for another punch later.
    request_punch();
  }
  publish_paths();
  if (bursting) {
    arm_path_timer(PUNCH_INTERVAL);
  } else if (watching || changed) {
    arm_path_timer(PATH_PING_INTERVAL);
  }
}

void ConnState::publish_paths() {
  auto snap = path_info();
  std::lock_guard lock(mu);
  paths_snapshot = std::move(snap);
}

std::vector<PathInfo> ConnState::path_info() const {
  std::vector<PathInfo> out;
  std::uint64_t now = now_ns();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& p = paths[i];
    PathInfo info;
    info.kind = p.kind == PathState::Kind::relay ? PathInfo::Kind::relay : PathInfo::Kind::ip;
    info.remote = p.kind == PathState::Kind::relay && p.link ? p.link->server : p.addr;
    if (p.link) info.relay = p.link->url;
    bool recent =
        p.last_rx_ns != 0 && now - p.last_rx_ns < PATH_ACTIVE_NS && (p.kind == PathState::Kind::relay || p.confirmed);
    info.active = static_cast<int>(i) == active || recent;
    // A direct address that never answered is a candidate, not a path.
    if (p.kind == PathState::Kind::direct && !p.confirmed && static_cast<int>(i) != active) continue;
    out.push_back(std::move(info));
  }
  return out;
}

// --- probes on the endpoint's socket ---

void EndpointState::send_probe(bool pong, const quic::Addr& to, std::span<const std::uint8_t, 16> challenge) {
  if (closed || !sock.is_open()) return;
  std::uint8_t buf[PROBE_SIZE] = {};
  buf[0] = 0x00;
  std::memcpy(buf + 1, PROBE_MAGIC, 4);
  buf[5] = pong ? PONG : PING;
  std::memcpy(buf + 6, challenge.data(), 16);
  std::memcpy(buf + 22, id.data(), 32);
  probes_sent++;
  ::sendto(sock.native_handle(), buf, sizeof buf, MSG_DONTWAIT, to.sa(), to.len);
}

bool EndpointState::is_probe(std::span<const std::uint8_t> data) {
  return data.size() == PROBE_SIZE && data[0] == 0 && std::memcmp(data.data() + 1, PROBE_MAGIC, 4) == 0;
}

void EndpointState::handle_probe(std::span<const std::uint8_t> data, const quic::Addr& from) {
  if (!is_probe(data)) return;
  std::uint8_t kind = data[5];
  std::span<const std::uint8_t, 16> challenge(data.data() + 6, 16);
  PublicKey sender;
  std::memcpy(sender.data(), data.data() + 22, 32);
  SocketAddress from_sa = from_sockaddr(from.sa());
  if (kind == PING) {
    send_probe(true, from, challenge);
    // The peer is at that address, maybe one we did not know: ping it back,
    // so that our side learns it works as well.
    for (const auto& c : conns) {
      if (opts.test_relay_only) break;
      if (c->phase != ConnState::Phase::established || c->remote_key != sender || !c->has_relay_path()) continue;
      PathState& p = c->direct_path(from_sa);
      if (!p.confirmed && p.punch_pings == 0) {
        p.punch_pings = 3;
        c->arm_path_timer(std::chrono::milliseconds(0));
      }
    }
    return;
  }
  if (kind != PONG) return;
  std::uint64_t now = now_ns();
  for (const auto& c : conns) {
    if (c->remote_key != sender || c->is_closed()) continue;
    for (auto& p : c->paths) {
      if (p.kind != PathState::Kind::direct || !(p.addr == from_sa) || p.ping_sent_ns == 0) continue;
      if (sodium_memcmp(p.challenge.data(), challenge.data(), 16) != 0) continue;
      p.rtt_ns = now - p.ping_sent_ns;
      p.ping_sent_ns = 0;
      p.unanswered = 0;
      p.punch_pings = 0;
      p.last_rx_ns = now;
      if (!p.confirmed) {
        p.confirmed = true;
        c->choose_path();
        c->flush();
      }
    }
  }
}

void EndpointState::on_punch_to(const PublicKey& key, const std::vector<SocketAddress>& addrs) {
  bool applied = false;
  for (const auto& c : conns) {
    if (c->phase != ConnState::Phase::established || c->remote_key != key || !c->has_relay_path()) continue;
    c->punch(addrs);
    applied = true;
  }
  if (!applied) punch_hints[key] = PunchHint{addrs, now_ns()};
}

}  // namespace tervik::transport::detail
