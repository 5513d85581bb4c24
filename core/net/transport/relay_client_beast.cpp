// An endpoint's links to relay servers: registering (hello and welcome),
// lookups, punch requests and relayed packets, with the link dialled again
// whenever it drops (RELAY_RETRY_MIN doubling up to RELAY_RETRY_MAX, at once
// after a network change).
#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/net/transport/engine.hpp"

namespace tervik::transport::detail {

namespace {

// Host and port of a URL ("https://relay.example:8443/x" -> relay.example);
// the host of an IPv6 literal without its brackets.
std::string url_host(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

std::vector<SocketAddress> parse_addrs(const std::vector<std::string>& texts) {
  std::vector<SocketAddress> out;
  for (const auto& t : texts) {
    try {
      auto a = SocketAddress::parse(t);
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace

boost::asio::awaitable<RelayMessage> read_relay_message(RecvStream& recv) {
  std::uint8_t head[4];
  co_await recv.read_exact(head);
  std::uint32_t n = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) | (std::uint32_t(head[2]) << 8) |
                    std::uint32_t(head[3]);
  if (n > MAX_RELAY_MESSAGE) fail("relay message of {} bytes is too long", n);
  std::vector<std::uint8_t> body(n);
  co_await recv.read_exact(body);
  co_return decode_relay_body(body);
}

RelayLink::RelayLink(std::string u, const Strand& s)
    : url(std::move(u)), host(url_host(url)), lookup_signal(s), retry_timer(s) {}

void RelayLink::send(const RelayMessage& message) {
  if (!conn || !control) return;
  auto frame = std::make_shared<std::string>(encode_relay_frame(message));
  auto* stream = &control;
  auto self = shared_from_this();
  auto write = [self, stream, frame]() -> boost::asio::awaitable<void> {
    try {
      co_await stream->write_all(*frame);
    } catch (const std::exception&) {
      // The link is going down; its loop dials again.
    }
  };
  asio::co_spawn(conn->strand, std::move(write), asio::detached);
}

bool RelayLink::relay_packets(const PublicKey& to, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  if (token && !rebinding && registered && owner && conn && !conn->is_closed()) return send_plain(to, data, len, seg);
  for (std::size_t off = 0; off < len; off += seg) {
    std::size_t n = std::min(seg, len - off);
    std::vector<std::uint8_t> d(RELAY_KEY_BYTES + n);
    std::memcpy(d.data(), to.data(), RELAY_KEY_BYTES);
    std::memcpy(d.data() + RELAY_KEY_BYTES, data + off, n);
    if (registered && conn && !conn->is_closed()) {
      conn->queue_datagram(std::move(d));
    } else if (held_bytes + d.size() <= RELAY_QUEUE_BYTES) {
      held_bytes += d.size();
      held.push_back(std::move(d));
    }
  }
  if (registered && conn) conn->schedule_flush();
  return true;
}

bool RelayLink::send_plain(const PublicKey& to, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  // Each packet behind its header; as many in one (GSO) send as fit.
  const std::size_t out_seg = seg + RELAY_PLAIN_HEADER;
  const std::size_t per_send = std::max<std::size_t>(1, std::min(BATCH_SEGMENTS, BATCH_BYTES / out_seg));
  if (plain_buf.size() < per_send * out_seg) plain_buf.resize(per_send * out_seg);
  for (std::size_t off = 0; off < len;) {
    std::size_t w = 0;
    for (std::size_t k = 0; k < per_send && off < len; ++k) {
      std::size_t n = std::min(seg, len - off);
      std::uint8_t* d = plain_buf.data() + w;
      d[0] = RELAY_PLAIN_SEND;
      std::memcpy(d + 1, token->data(), RELAY_TOKEN_BYTES);
      std::memcpy(d + 1 + RELAY_TOKEN_BYTES, to.data(), RELAY_KEY_BYTES);
      std::memcpy(d + RELAY_PLAIN_HEADER, data + off, n);
      w += RELAY_PLAIN_HEADER + n;
      off += n;
      owner->relayed_plain_sent++;
    }
    // Parked behind a full socket: this send goes once it drains, what is
    // left of the packets is lost (as on the wire).
    if (!owner->send_batch(server_sa, plain_buf.data(), w, out_seg)) return false;
  }
  return true;
}

boost::asio::awaitable<std::optional<RelayFound>> RelayLink::lookup(const PublicKey& key) {
  if (!registered || !conn) co_return std::nullopt;
  std::uint64_t id = next_lookup++;
  send(RelayLookup{id, key_hex(key)});
  auto expired = std::make_shared<bool>(false);
  auto self = shared_from_this();
  asio::steady_timer timer(conn->strand, RELAY_LOOKUP_TIMEOUT);
  timer.async_wait([self, expired](boost::system::error_code ec) {
    if (ec) return;
    *expired = true;
    self->lookup_signal.notify();
  });
  for (;;) {
    auto it = found.find(id);
    if (it != found.end()) {
      RelayFound f = std::move(it->second);
      found.erase(it);
      co_return f;
    }
    if (*expired || !registered) co_return std::nullopt;
    co_await lookup_signal.wait();
  }
}

boost::asio::awaitable<void> RelayLink::run(std::shared_ptr<EndpointState> ep) {
  auto self = shared_from_this();
  while (!ep->closed) {
    bool unresolved = false;
    try {
      // Where the relay is.
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(host, ec);
      if (ec) {
        asio::ip::udp::resolver resolver(ep->strand);
        auto [rec, results] =
            co_await resolver.async_resolve(host, std::to_string(quic_port), asio::as_tuple(asio::use_awaitable));
        if (rec || results.empty()) {
          unresolved = true;
          fail("resolving {}: {}", host, rec ? rec.message() : "no address");
        }
        bool picked = false;
        for (const auto& r : results) {
          auto a = r.endpoint().address();
          if (a.is_v6() && !ep->v6_socket) continue;
          ip = a;
          picked = true;
          break;
        }
        if (!picked) fail("resolving {}: no usable address", host);
      }
      if (ep->closed) break;
      server = SocketAddress::from_ip(ip.to_string(), quic_port);
      server_sa = to_addr(server, ep->v6_socket);
      owner = ep.get();
      EndpointState::ConnSpec spec;
      spec.direct = server;
      spec.alpn = RELAY_ALPN;
      spec.datagrams = true;
      spec.dcid = random_bytes(quic::CID_LENGTH);
      spec.idle_timeout = RELAY_IDLE_TIMEOUT;
      spec.keep_alive = RELAY_KEEP_ALIVE;
      auto c = ep->create_conn(spec);
      std::weak_ptr<RelayLink> weak = self;
      std::weak_ptr<EndpointState> weak_ep = ep;
      c->datagram_sink = [weak, weak_ep](std::span<const std::uint8_t> d) {
        auto link = weak.lock();
        auto e = weak_ep.lock();
        if (!link || !e || d.size() <= RELAY_KEY_BYTES) return;
        PublicKey sender;
        std::memcpy(sender.data(), d.data(), RELAY_KEY_BYTES);
        e->handle_relayed(link, sender, d.subspan(RELAY_KEY_BYTES));
      };
      conn = c;
      c->flush();
      while (c->phase == ConnState::Phase::handshaking) co_await c->state_signal.wait();
      if (c->phase != ConnState::Phase::established) {
        fail("{}", c->failure.empty() ? std::string("relay handshake failed") : c->failure);
      }
      Connection handle = Access::connection(c);
      BiStream bi = co_await handle.open_bi();
      control = std::move(bi.send);
      RelayHello hello;
      hello.addrs = ep->published_addresses();
      hello.relay = url;
      hello.bind = !ep->opts.test_relay_datagrams;
      send(hello);
      for (;;) {
        RelayMessage m = co_await read_relay_message(bi.recv);
        if (auto* w = std::get_if<RelayWelcome>(&m)) {
          try {
            observed = SocketAddress::parse(w->observed);
          } catch (const std::exception&) {
          }
          // A binding for the address the relay sees now (none from a relay
          // that grants none: DATAGRAM frames then).
          token = relay_token_from_hex(w->token);
          rebinding = false;
          if (!registered) {
            registered = true;
            backoff = RELAY_RETRY_MIN;
            for (auto& d : held) c->queue_datagram(std::move(d));
            held.clear();
            held_bytes = 0;
            c->schedule_flush();
            ep->online_signal.notify();
          }
          ep->publish_snapshot();
        } else if (auto* f = std::get_if<RelayFound>(&m)) {
          found[f->id] = std::move(*f);
          lookup_signal.notify();
        } else if (auto* p = std::get_if<RelayPunchTo>(&m)) {
          if (auto key = relay_key_from_hex(p->key)) ep->on_punch_to(*key, parse_addrs(p->addrs));
        }
      }
    } catch (const std::exception&) {
      // Down: dial again after the back-off.
    }
    bool was_registered = registered;
    registered = false;
    token.reset();
    rebinding = false;
    if (was_registered) ep->publish_snapshot();
    control = SendStream();
    if (conn && !conn->is_closed()) conn->close(0, "relay link reset");
    conn.reset();
    lookup_signal.notify();
    if (ep->closed) break;
    retry_timer.expires_after(unresolved ? RELAY_RESOLVE_RETRY : backoff);
    co_await retry_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    backoff = std::min(backoff * 2, RELAY_RETRY_MAX);
  }
  registered = false;
  token.reset();
  rebinding = false;
  conn.reset();
  control = SendStream();
}

// --- the endpoint's side ---

bool EndpointState::reachable_from_here(const std::string& url) const {
  // A socket bound to loopback reaches loopback only: a relay elsewhere is
  // not even looked up.
  if (!bound.is_loopback()) return true;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(url_host(url), ec);
  return !ec && ip.is_loopback();
}

void EndpointState::start_relays() {
  if (!relays_enabled()) return;
  std::vector<std::string> urls;
  if (opts.relay.kind == RelayMode::Kind::custom) urls.push_back(opts.relay.url);
  if (opts.relay.kind == RelayMode::Kind::default_set) urls = default_relay_set();
  for (const auto& u : urls) {
    if (!reachable_from_here(u)) continue;
    auto link = std::make_shared<RelayLink>(u, strand);
    link->quic_port = opts.relay.quic_port;
    relays.push_back(link);
    asio::co_spawn(strand, link->run(shared_from_this()), asio::detached);
  }
}

std::shared_ptr<RelayLink> EndpointState::link_for(const std::string& url) {
  for (const auto& l : relays) {
    if (l->url == url) return l;
  }
  for (const auto& l : extra_relays) {
    if (l->url == url) return l;
  }
  if (!relays_enabled() || closed || !reachable_from_here(url)) return nullptr;
  auto link = std::make_shared<RelayLink>(url, strand);
  link->quic_port = opts.relay.quic_port;
  extra_relays.push_back(link);
  asio::co_spawn(strand, link->run(shared_from_this()), asio::detached);
  return link;
}

RelayLink* EndpointState::home_relay() const {
  for (const auto& l : relays) {
    if (l->registered) return l.get();
  }
  return nullptr;
}

std::vector<SocketAddress> EndpointState::observed_addresses() const {
  std::vector<SocketAddress> out;
  for (const auto& l : relays) {
    if (l->registered && l->observed && std::find(out.begin(), out.end(), *l->observed) == out.end()) {
      out.push_back(*l->observed);
    }
  }
  return out;
}

std::vector<std::string> EndpointState::published_addresses() const {
  std::vector<std::string> out;
  auto add = [&](const SocketAddress& a) {
    std::string text = a.to_string();
    if (out.size() < MAX_PUBLISHED_ADDRS && std::find(out.begin(), out.end(), text) == out.end()) {
      out.push_back(std::move(text));
    }
  };
  {
    // First: a relay that keeps only a few still passes the mapped ones on.
    std::lock_guard lock(snapshot_mu);
    for (const auto& a : mapped) add(a);
  }
  for (const auto& a : local_addresses()) {
    if (!a.is_loopback()) add(a);
  }
  return out;
}

void EndpointState::network_changed() {
  if (closed) return;
  for (const auto& list : {&relays, &extra_relays}) {
    for (const auto& l : *list) {
      if (l->registered) {
        RelayHello hello;
        hello.addrs = published_addresses();
        hello.relay = l->url;
        hello.bind = !opts.test_relay_datagrams;
        l->send(hello);
        // The socket's outside address may have changed under the binding:
        // DATAGRAM frames until the relay binds the address it sees now.
        if (l->token) l->rebinding = true;
      } else {
        l->backoff = RELAY_RETRY_MIN;
        l->retry_timer.cancel();
      }
    }
  }
  for (const auto& c : conns) {
    if (c->phase != ConnState::Phase::established || !c->has_relay_path()) continue;
    c->last_punch_ns = 0;
    // Direct paths are probed again: a working one answers at once.
    for (auto& p : c->paths) {
      if (p.kind == PathState::Kind::direct && p.confirmed) p.punch_pings = 3;
    }
    c->arm_path_timer(std::chrono::milliseconds(0));
    c->request_punch();
  }
}

}  // namespace tervik::transport::detail
