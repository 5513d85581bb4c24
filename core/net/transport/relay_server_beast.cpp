// The relay server: registered clients by key, passing relayed packets,
// lookups, punch coordination and the health page.
#include "core/net/transport/relay_server.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/net/transport/engine.hpp"
#include "core/util/timeout.hpp"

namespace tervik::transport {
namespace detail {

struct RelayServerState : std::enable_shared_from_this<RelayServerState> {
  struct Client {
    std::shared_ptr<ConnState> conn;
    Connection handle;  // keeps the connection open
    SendStream control;
    // Its binding, when it asked for one: plain datagrams pass between the
    // relay and `bound` (the relay connection's address when it was granted).
    std::optional<RelayToken> token;
    SocketAddress bound;
    quic::Addr bound_sa;
  };
  struct TokenHash {
    std::size_t operator()(const RelayToken& t) const noexcept {
      std::size_t h;
      std::memcpy(&h, t.data(), sizeof h);  // the tokens are random
      return h;
    }
  };
  // What a key last published.
  struct Record {
    SocketAddress observed;
    std::vector<std::string> addrs;
    std::string relay;
    std::chrono::steady_clock::time_point left{};  // when it went away (online: unset)
  };

  using Clock = std::chrono::steady_clock;
  static constexpr auto RATE_WINDOW = std::chrono::seconds(60);

  RelayServerOptions opts;
  Endpoint endpoint;
  std::shared_ptr<EndpointState> ep;
  std::optional<asio::ip::tcp::acceptor> http;
  std::map<PublicKey, Client> clients;
  // Bindings by token: whose they are.
  std::unordered_map<RelayToken, PublicKey, TokenHash> bindings;
  std::map<PublicKey, Record> records;
  // Keys that left, with when, oldest first: records expire in this order.
  std::deque<std::pair<Clock::time_point, PublicKey>> departed;
  // Registrations per client address in the last minute, oldest first.
  std::map<std::string, std::deque<Clock::time_point>> registrations;
  Clock::time_point last_registration_sweep = Clock::now();
  std::atomic<std::uint64_t> n_clients{0}, relayed_packets{0}, relayed_bytes{0}, dropped{0}, n_records{0}, refused{0},
      frame_packets{0}, plain_packets{0}, refused_plain{0}, n_bindings{0};
  bool closed = false;

  void send(Client& c, const RelayMessage& m) {
    if (!c.control) return;
    auto frame = std::make_shared<std::string>(encode_relay_frame(m));
    auto* stream = &c.control;
    auto keep = c.conn;
    auto write = [stream, frame, keep]() -> boost::asio::awaitable<void> {
      try {
        co_await stream->write_all(*frame);
      } catch (const std::exception&) {
      }
    };
    asio::co_spawn(ep->strand, std::move(write), asio::detached);
  }

  // A packet in a DATAGRAM frame from `sender`: the receiver's key, then
  // the packet.
  void route(const PublicKey& sender, std::span<const std::uint8_t> d) {
    if (d.size() <= RELAY_KEY_BYTES) return;
    PublicKey to;
    std::memcpy(to.data(), d.data(), RELAY_KEY_BYTES);
    auto it = clients.find(to);
    if (it == clients.end() || it->second.conn->is_closed()) {
      dropped++;
      return;
    }
    frame_packets++;
    Client& dest = it->second;
    auto packet = d.subspan(RELAY_KEY_BYTES);
    if (dest.token) {
      // A bound receiver takes it plain.
      std::vector<std::uint8_t> out(RELAY_PLAIN_HEADER + packet.size());
      out[0] = RELAY_PLAIN_DELIVER;
      std::memcpy(out.data() + 1, dest.token->data(), RELAY_TOKEN_BYTES);
      std::memcpy(out.data() + 1 + RELAY_TOKEN_BYTES, sender.data(), RELAY_KEY_BYTES);
      std::memcpy(out.data() + RELAY_PLAIN_HEADER, packet.data(), packet.size());
      relayed_packets++;
      relayed_bytes += packet.size();
      ep->send_batch(dest.bound_sa, out.data(), out.size(), out.size());
      return;
    }
    deliver_in_frame(sender, dest, packet);
  }

  void deliver_in_frame(const PublicKey& sender, Client& dest, std::span<const std::uint8_t> packet) {
    auto& c = *dest.conn;
    if (c.dgram_out_bytes + RELAY_KEY_BYTES + packet.size() > RELAY_QUEUE_BYTES) {
      dropped++;
      return;
    }
    std::vector<std::uint8_t> out(RELAY_KEY_BYTES + packet.size());
    std::memcpy(out.data(), sender.data(), RELAY_KEY_BYTES);
    std::memcpy(out.data() + RELAY_KEY_BYTES, packet.data(), packet.size());
    relayed_packets++;
    relayed_bytes += packet.size();
    c.queue_datagram(std::move(out));
    c.schedule_flush();
  }

  // Plain datagrams that one receive brought from `from`: each one is passed
  // on only when its token is bound to that very address. Those for a bound
  // receiver are rewritten in place (its token, the sender's key: the same
  // size) and consecutive ones for one receiver leave in one send.
  void forward_plain(std::uint8_t* base, std::size_t n, std::size_t seg, const quic::Addr& from,
                     std::vector<std::shared_ptr<ConnState>>& touched) {
    SocketAddress from_sa = from_sockaddr(from.sa());
    std::uint8_t* run = nullptr;
    std::size_t run_len = 0, run_seg = 0;
    const quic::Addr* run_to = nullptr;
    auto send_run = [&] {
      if (run_len > 0) ep->send_batch(*run_to, run, run_len, run_seg);
      run_len = 0;
    };
    for (std::size_t off = 0; off < n; off += seg) {
      std::uint8_t* d = base + off;
      std::size_t len = std::min(seg, n - off);
      // A datagram of a binding: the first byte and a token that is bound.
      // Anything else goes on as a QUIC packet (with its fixed bit greased,
      // one may start like a plain datagram; receive offload also joins
      // datagrams of one size from one source whatever their kind).
      auto b = bindings.end();
      if (d[0] == RELAY_PLAIN_SEND && len > RELAY_PLAIN_HEADER) {
        RelayToken token;
        std::memcpy(token.data(), d + 1, RELAY_TOKEN_BYTES);
        b = bindings.find(token);
      }
      if (b == bindings.end()) {
        send_run();
        ep->handle_datagram(std::span<const std::uint8_t>(d, len), from, touched);
        continue;
      }
      ep->datagrams_received++;
      auto sender = clients.find(b->second);
      if (sender == clients.end() || !(sender->second.bound == from_sa)) {
        // Not from the address that holds the binding: nothing is passed on
        // and nothing answers.
        refused_plain++;
        send_run();
        continue;
      }
      PublicKey to;
      std::memcpy(to.data(), d + 1 + RELAY_TOKEN_BYTES, RELAY_KEY_BYTES);
      auto it = clients.find(to);
      if (it == clients.end() || it->second.conn->is_closed()) {
        dropped++;
        send_run();
        continue;
      }
      plain_packets++;
      Client& dest = it->second;
      if (!dest.token) {
        send_run();
        deliver_in_frame(sender->first, dest,
                         std::span<const std::uint8_t>(d + RELAY_PLAIN_HEADER, len - RELAY_PLAIN_HEADER));
        continue;
      }
      relayed_packets++;
      relayed_bytes += len - RELAY_PLAIN_HEADER;
      d[0] = RELAY_PLAIN_DELIVER;
      std::memcpy(d + 1, dest.token->data(), RELAY_TOKEN_BYTES);
      std::memcpy(d + 1 + RELAY_TOKEN_BYTES, sender->first.data(), RELAY_KEY_BYTES);
      // One run holds segments of one size, the last may be shorter.
      bool joins = run_len > 0 && run + run_len == d && run_to == &dest.bound_sa && len <= run_seg &&
                   run_len % run_seg == 0 && run_len / run_seg < BATCH_SEGMENTS && run_len + len <= BATCH_BYTES;
      if (!joins) {
        send_run();
        run = d;
        run_seg = len;
        run_to = &dest.bound_sa;
      }
      run_len += len;
    }
    send_run();
  }

  // Ends a client's binding.
  void unbind(Client& c) {
    if (c.token) bindings.erase(*c.token);
    c.token.reset();
    n_bindings = bindings.size();
  }

  // Binds `key` to the address its connection has now: a fresh token, or
  // the one it holds (a hello after a network change), so that what is on
  // the way to it still gets through.
  std::string bind(const PublicKey& key, Client& c) {
    if (!c.token) {
      RelayToken t;
      do {
        randombytes_buf(t.data(), t.size());
      } while (bindings.count(t));
      bindings.emplace(t, key);
      c.token = t;
    }
    c.bound = c.conn->remote_sa;
    c.bound_sa = to_addr(c.bound, ep->v6_socket);
    n_bindings = bindings.size();
    return relay_token_hex(*c.token);
  }

  std::vector<std::string> addrs_of(const Record& r) const {
    std::vector<std::string> out{r.observed.to_string()};
    for (const auto& a : r.addrs) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
  }

  // Drops the records of keys that left more than the record lifetime ago,
  // and while there are more than `keep`, those that left longest ago.
  void prune_records(std::size_t keep) {
    auto now = Clock::now();
    while (!departed.empty() && (now - departed.front().first > opts.record_lifetime || records.size() > keep)) {
      auto it = records.find(departed.front().second);
      // A key that came back, or left again later, has a newer entry.
      if (it != records.end() && it->second.left == departed.front().first) records.erase(it);
      departed.pop_front();
    }
    n_records = records.size();
  }

  // Whom the registration rate counts: the IPv4 address, or the /64 of an
  // IPv6 one.
  static std::string client_of(const SocketAddress& sa) {
    auto ip = sa.ip_bytes();
    return std::string(reinterpret_cast<const char*>(ip.data()), sa.is_ipv6() ? 8 : 4);
  }

  // Counts a registration from `sa`; false when its address is over the rate.
  bool take_registration(const SocketAddress& sa) {
    auto now = Clock::now();
    if (now - last_registration_sweep >= RATE_WINDOW) {
      last_registration_sweep = now;
      for (auto it = registrations.begin(); it != registrations.end();) {
        while (!it->second.empty() && now - it->second.front() >= RATE_WINDOW) it->second.pop_front();
        it = it->second.empty() ? registrations.erase(it) : std::next(it);
      }
    }
    auto& hits = registrations[client_of(sa)];
    while (!hits.empty() && now - hits.front() >= RATE_WINDOW) hits.pop_front();
    if (hits.size() >= opts.registrations_per_minute) return false;
    hits.push_back(now);
    return true;
  }

  // What a record keeps of a hello's addresses: socket addresses only.
  static std::vector<std::string> record_addrs(const std::vector<std::string>& published) {
    std::vector<std::string> out;
    for (const auto& a : published) {
      if (out.size() >= MAX_PUBLISHED_ADDRS) break;
      try {
        out.push_back(SocketAddress::parse(a).to_string());
      } catch (const std::exception&) {
      }
    }
    return out;
  }

  boost::asio::awaitable<void> serve_client(Connection conn) {
    auto self = shared_from_this();
    auto c = Access::state(conn);
    PublicKey key = c->remote_key;
    if (clients.size() >= opts.max_clients && !clients.count(key)) {
      conn.close(0x101, "relay is full");
      co_return;
    }
    if (!take_registration(c->remote_sa)) {
      refused++;
      conn.close(0x103, "too many registrations from this address");
      co_return;
    }
    if (auto old = clients.find(key); old != clients.end()) {
      // The same key again (a restarted client): the new connection wins.
      old->second.handle.close(0, "replaced by a newer connection");
      unbind(old->second);
      clients.erase(old);
    }
    std::weak_ptr<RelayServerState> weak = self;
    c->datagram_sink = [weak, key](std::span<const std::uint8_t> d) {
      if (auto s = weak.lock()) s->route(key, d);
    };
    Client& client = clients[key];
    client.conn = c;
    client.handle = conn.share();
    n_clients = clients.size();
    // Room for this key's record: those of keys that left go first.
    if (!records.count(key)) prune_records(opts.max_records > 0 ? opts.max_records - 1 : 0);
    auto& rec = records[key];
    rec.observed = c->remote_sa;
    rec.left = {};
    n_records = records.size();
    try {
      BiStream bi = co_await conn.accept_bi();
      client.control = std::move(bi.send);
      for (;;) {
        RelayMessage m = co_await read_relay_message(bi.recv);
        auto it = clients.find(key);
        if (it == clients.end() || it->second.conn != c) break;
        Client& me = it->second;
        if (auto* h = std::get_if<RelayHello>(&m)) {
          auto& r = records[key];
          r.observed = c->remote_sa;
          r.addrs = record_addrs(h->addrs);
          r.relay = h->relay.size() <= MAX_RECORD_RELAY_URL ? h->relay : std::string();
          RelayWelcome welcome{c->remote_sa.to_string(), {}};
          if (h->bind && opts.bindings) welcome.token = bind(key, me);
          send(me, welcome);
        } else if (auto* l = std::get_if<RelayLookup>(&m)) {
          RelayFound f;
          f.id = l->id;
          f.key = l->key;
          if (auto k = relay_key_from_hex(l->key)) {
            prune_records(opts.max_records);
            if (auto r = records.find(*k); r != records.end()) {
              f.online = clients.count(*k) > 0;
              f.relay = r->second.relay;
              f.observed = r->second.observed.to_string();
              f.addrs = r->second.addrs;
            }
          }
          send(me, f);
        } else if (auto* p = std::get_if<RelayPunch>(&m)) {
          auto k = relay_key_from_hex(p->key);
          if (!k || *k == key) continue;
          auto other = clients.find(*k);
          if (other == clients.end()) continue;
          // Both at the same moment: each learns the other's addresses.
          send(me, RelayPunchTo{p->key, addrs_of(records[*k])});
          send(other->second, RelayPunchTo{key_hex(key), addrs_of(records[key])});
        }
      }
    } catch (const std::exception&) {
    }
    auto it = clients.find(key);
    if (it != clients.end() && it->second.conn == c) {
      unbind(it->second);
      clients.erase(it);
      auto now = Clock::now();
      records[key].left = now;
      departed.emplace_back(now, key);
      prune_records(opts.max_records);
    }
    n_clients = clients.size();
    conn.close(0, "relay session ended");
  }

  boost::asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto in = co_await endpoint.accept();
      if (!in) co_return;
      auto handshake = [self, in = std::make_shared<Incoming>(std::move(*in))]() -> boost::asio::awaitable<void> {
        try {
          Connection conn = co_await in->accept();
          if (conn.alpn() != RELAY_ALPN) {
            conn.close(0x102, "not a relay client");
            co_return;
          }
          co_await self->serve_client(std::move(conn));
        } catch (const std::exception&) {
        }
      };
      asio::co_spawn(ep->strand, std::move(handshake), asio::detached);
    }
  }

  std::string health_body() const {
    return fmt::format(R"({{"status":"ok","key":"{}","clients":{},"relayed_packets":{},"dropped_packets":{}}})",
                       key_hex(ep->id), n_clients.load(), relayed_packets.load(), dropped.load());
  }

  boost::asio::awaitable<void> serve_http(asio::ip::tcp::socket sock) {
    auto self = shared_from_this();
    asio::streambuf buf(MAX_HEALTH_REQUEST);
    auto read = asio::async_read_until(sock, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    auto result = co_await with_timeout(read, HEALTH_REQUEST_TIMEOUT);
    if (!result) co_return;
    auto [ec, n] = *result;
    if (ec) co_return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    std::string_view line(head);
    line = line.substr(0, line.find("\r\n"));
    bool ok = line.starts_with("GET /health ") || line.starts_with("GET / ") || line.starts_with("HEAD /health ");
    std::string body = ok ? health_body() : std::string(R"({"error":"not found"})");
    std::string reply = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        ok ? "200 OK" : "404 Not Found", body.size(), line.starts_with("HEAD ") ? std::string() : body);
    co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  boost::asio::awaitable<void> http_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await http->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (closed || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      asio::co_spawn(ep->strand, serve_http(std::move(sock)), asio::detached);
    }
  }
};

}  // namespace detail

using detail::RelayServerState;

boost::asio::awaitable<std::shared_ptr<RelayServer>> RelayServer::start(const RelayServerOptions& options) {
  auto state = std::make_shared<RelayServerState>();
  state->opts = options;
  EndpointOptions eo;
  eo.secret_key = options.secret_key;
  eo.alpns = {RELAY_ALPN};
  eo.bind = options.quic_bind;
  eo.idle_timeout = detail::RELAY_IDLE_TIMEOUT;
  eo.keep_alive = std::chrono::milliseconds(0);
  eo.loopback_udp_payload = 0;
  state->endpoint = co_await detail::bind_endpoint(eo, detail::EngineOptions{.relay_server = true});
  state->ep = detail::Access::state(state->endpoint);
  {
    std::weak_ptr<RelayServerState> weak = state;
    auto sink = [weak](std::uint8_t* data, std::size_t n, std::size_t seg, const quic::Addr& from,
                       std::vector<std::shared_ptr<detail::ConnState>>& touched) {
      if (auto s = weak.lock()) s->forward_plain(data, n, seg, from, touched);
    };
    asio::post(state->ep->strand, [ep = state->ep, sink] { ep->plain_relay_sink = sink; });
  }
  if (options.http_bind) {
    const SocketAddress& b = *options.http_bind;
    asio::ip::tcp::endpoint where(detail::to_asio_address(b), b.port());
    with_context(fmt::format("binding {}", b.to_string()), [&] {
      state->http.emplace(state->ep->strand);
      state->http->open(where.protocol());
      state->http->set_option(asio::ip::tcp::acceptor::reuse_address(true));
      state->http->bind(where);
      state->http->listen();
    });
    asio::co_spawn(state->ep->strand, state->http_loop(), asio::detached);
  }
  asio::co_spawn(state->ep->strand, state->accept_loop(), asio::detached);
  co_return std::make_shared<RelayServer>(state);
}

RelayServer::~RelayServer() {
  auto s = state_;
  if (!s || !s->ep) return;
  try {
    asio::post(s->ep->strand, [s] {
      s->closed = true;
      if (s->http) {
        boost::system::error_code ec;
        s->http->close(ec);
      }
      s->clients.clear();
      s->bindings.clear();
      s->ep->close_all();
    });
  } catch (...) {
  }
}

const PublicKey& RelayServer::id() const { return state_->ep->id; }

SocketAddress RelayServer::quic_address() const { return state_->endpoint.bound_address(); }

std::optional<SocketAddress> RelayServer::http_address() const {
  if (!state_->http) return std::nullopt;
  boost::system::error_code ec;
  auto e = state_->http->local_endpoint(ec);
  if (ec) return std::nullopt;
  return SocketAddress::from_ip(e.address().to_string(), e.port());
}

RelayStats RelayServer::stats() const {
  RelayStats s;
  s.clients = state_->n_clients;
  s.relayed_packets = state_->relayed_packets;
  s.relayed_bytes = state_->relayed_bytes;
  s.dropped_packets = state_->dropped;
  s.records = state_->n_records;
  s.refused_registrations = state_->refused;
  s.frame_packets = state_->frame_packets;
  s.plain_packets = state_->plain_packets;
  s.refused_plain = state_->refused_plain;
  s.bindings = state_->n_bindings;
  return s;
}

boost::asio::awaitable<void> RelayServer::close() {
  auto s = state_;
  auto op = [s]() -> boost::asio::awaitable<void> {
    s->closed = true;
    if (s->http) {
      boost::system::error_code ec;
      s->http->close(ec);
    }
    s->clients.clear();
    s->bindings.clear();
    s->ep->close_all();
    co_return;
  };
  co_await detail::on_strand(s->ep->strand, std::move(op));
}

}  // namespace tervik::transport
