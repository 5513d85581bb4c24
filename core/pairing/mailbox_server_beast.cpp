// The mailbox server over Beast. Everything runs on one strand, so the
// mailbox table needs no lock.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/control/server.hpp"
#include "core/pairing/code.hpp"
#include "core/pairing/mailbox_server.hpp"
#include "core/pairing/wire.hpp"
#include "core/util/error.hpp"
#include "core/util/run_on.hpp"
#include "core/util/signal.hpp"
#include "core/util/task_scope.hpp"
#include "core/util/timeout.hpp"

namespace tervik::pairing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t REQUEST_HEAD_LIMIT = 8 * 1024;  // bytes
// The span of the per-client rates.
constexpr auto RATE_WINDOW = std::chrono::seconds(60);

enum class Side { Host, Guest };

struct Mailbox;

// One side's WebSocket: a reader that relays what arrives and a writer that
// drains the outbox in order. A close in the outbox is written last.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(beast::tcp_stream stream, asio::any_io_executor strand)
      : ws(std::move(stream)), wake(strand), write_deadline(strand) {}

  websocket::stream<beast::tcp_stream> ws;
  Signal wake;                        // notified when the outbox gets something
  asio::steady_timer write_deadline;  // ends a write that the other end does not take
  std::deque<std::string> outbox;
  std::size_t outbox_bytes = 0;
  std::optional<std::string> close_reason;  // set once: close after the outbox
  bool writer_done = false;

  void send(std::string text) {
    if (close_reason) return;
    outbox_bytes += text.size();
    outbox.push_back(std::move(text));
    wake.notify();
  }
  void drop_outbox() {
    outbox.clear();
    outbox_bytes = 0;
  }
  void close(std::string reason) {
    if (close_reason) return;
    close_reason = std::move(reason);
    wake.notify();
  }
};

struct Mailbox {
  explicit Mailbox(asio::any_io_executor strand) : expiry(std::move(strand)) {}
  std::string nameplate;
  std::shared_ptr<Conn> host, guest;
  bool guest_joined = false;
  bool finished = false;
  std::deque<std::string> for_guest;  // the host's messages before the guest came
  std::size_t pending_bytes = 0;
  Clock::time_point created;
  asio::steady_timer expiry;
};

std::string presence(const Mailbox& m) {
  return wire_message_text(WireMessage{WirePeer{m.host != nullptr, m.guest != nullptr}});
}

// The nameplates that clients draw: NAMEPLATE_MIN to NAMEPLATE_MAX, in
// decimal without leading zeros.
bool valid_nameplate(std::string_view s) {
  if (s.empty() || s.size() > 4 || s[0] == '0') return false;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= NAMEPLATE_MIN && n <= NAMEPLATE_MAX;
}

// Whom the per-client limits count: an IPv4 address (also when mapped into
// IPv6), or the /64 of an IPv6 address, which one subscriber usually has.
std::string client_key(const asio::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return a.to_string();
}

// Attempts in the last RATE_WINDOW, oldest first.
struct RateWindow {
  std::deque<Clock::time_point> hits;
  void prune(Clock::time_point now) {
    while (!hits.empty() && now - hits.front() >= RATE_WINDOW) hits.pop_front();
  }
  // Counts an attempt unless `limit` were reached in the window.
  bool take(Clock::time_point now, std::size_t limit) {
    prune(now);
    if (hits.size() >= limit) return false;
    hits.push_back(now);
    return true;
  }
};

// What the server keeps per client address.
struct ClientRecord {
  std::size_t connections = 0;
  RateWindow mailboxes;  // host attempts
  RateWindow guesses;    // guest attempts
};

}  // namespace

struct MailboxServerState : std::enable_shared_from_this<MailboxServerState> {
  MailboxServerState(asio::any_io_executor ex, MailboxServerLimits l)
      : strand(asio::make_strand(ex)), acceptor(strand), limits(l) {}

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  MailboxServerLimits limits;
  std::map<std::string, std::shared_ptr<Mailbox>, std::less<>> open;
  // Nameplates of ended mailboxes: when, and whether a guest came (then no
  // host may open it again until it is forgotten). Only valid nameplates
  // get here, so it holds at most the nameplate space.
  struct Used {
    Clock::time_point when;
    bool joined = false;
  };
  std::map<std::string, Used, std::less<>> used;
  std::deque<std::pair<Clock::time_point, std::string>> used_order;  // the same, oldest first
  std::unordered_map<std::string, ClientRecord> clients;
  Clock::time_point last_client_sweep = Clock::now();
  std::atomic<std::size_t> open_count{0};
  std::atomic<std::size_t> connection_count{0};
  bool stopping = false;
  std::size_t connections = 0;         // connection tasks running
  TaskScope connection_tasks{strand};  // what a stop waits for
  TaskScope helpers{strand};           // each mailbox's expiry, each connection's writer

  // Counts a connection task for as long as it lives.
  struct Counted {
    MailboxServerState* st;
    explicit Counted(MailboxServerState* s) : st(s) { st->connection_count = ++st->connections; }
    ~Counted() { st->connection_count = --st->connections; }
  };

  // Holds one of a client's connections.
  struct ClientSlot {
    MailboxServerState* st = nullptr;
    std::string key;
    ~ClientSlot() {
      if (!st) return;
      auto it = st->clients.find(key);
      if (it != st->clients.end() && it->second.connections > 0) --it->second.connections;
    }
  };

  // Forgets clients with no connection and no attempt in the rate window,
  // at most once per window.
  void sweep_clients(Clock::time_point now) {
    if (now - last_client_sweep < RATE_WINDOW) return;
    last_client_sweep = now;
    for (auto it = clients.begin(); it != clients.end();) {
      it->second.mailboxes.prune(now);
      it->second.guesses.prune(now);
      bool idle = it->second.connections == 0 && it->second.mailboxes.hits.empty() && it->second.guesses.hits.empty();
      it = idle ? clients.erase(it) : std::next(it);
    }
  }

  // Used nameplates are forgotten in the order they were used.
  void forget_old_nameplates() {
    auto now = Clock::now();
    while (!used_order.empty() && now - used_order.front().first > limits.used_memory) {
      auto it = used.find(used_order.front().second);
      if (it != used.end() && it->second.when == used_order.front().first) used.erase(it);
      used_order.pop_front();
    }
  }

  void remember_used(const std::string& nameplate, bool joined) {
    auto now = Clock::now();
    used[nameplate] = Used{now, joined};
    used_order.emplace_back(now, nameplate);
  }

  // Ends a mailbox: the sides still there are closed with `reason`. A
  // guest that comes later is told that the code was used or expired; a
  // host may open the nameplate again unless a guest had joined it.
  void finish(const std::shared_ptr<Mailbox>& m, const std::string& reason) {
    if (m->finished) return;
    m->finished = true;
    m->expiry.cancel();
    open.erase(m->nameplate);
    open_count = open.size();
    remember_used(m->nameplate, m->guest_joined);
    if (m->host) m->host->close(reason);
    if (m->guest) m->guest->close(reason);
    m->host.reset();
    m->guest.reset();
    m->for_guest.clear();
  }

  boost::asio::awaitable<void> watch_expiry(std::shared_ptr<Mailbox> m) {
    m->expiry.expires_at(m->created + limits.code_lifetime);
    auto [ec] = co_await m->expiry.async_wait(use_tuple);
    if (m->finished) co_return;
    if (!ec && !m->guest_joined) {
      finish(m, MAILBOX_CODE_EXPIRED);
      co_return;
    }
    m->expiry.expires_at(m->created + limits.mailbox_lifetime);
    auto [ec2] = co_await m->expiry.async_wait(use_tuple);
    (void)ec2;
    if (!m->finished) finish(m, MAILBOX_EXPIRED);
  }

  // Admits a side to the mailbox `nameplate`: the mailbox, or the HTTP
  // status of the refusal.
  std::variant<std::shared_ptr<Mailbox>, unsigned> admit(std::string_view nameplate, Side side) {
    forget_old_nameplates();
    if (stopping) return 503u;
    if (!valid_nameplate(nameplate)) return 404u;
    auto it = open.find(nameplate);
    if (side == Side::Host) {
      if (it != open.end()) return 409u;
      if (auto u = used.find(nameplate); u != used.end()) {
        if (u->second.joined) return 410u;
        used.erase(u);
      }
      if (open.size() >= limits.max_mailboxes) return 503u;
      auto m = std::make_shared<Mailbox>(strand);
      m->nameplate = std::string(nameplate);
      m->created = Clock::now();
      open.emplace(m->nameplate, m);
      open_count = open.size();
      helpers.spawn(strand, watch_expiry(m));
      return m;
    }
    if (it == open.end()) return used.contains(nameplate) ? 410u : 404u;
    // One guest per nameplate: a code gets one try.
    if (it->second->guest_joined) return 410u;
    it->second->guest_joined = true;
    return it->second;
  }

  void attach(const std::shared_ptr<Mailbox>& m, Side side, const std::shared_ptr<Conn>& c) {
    if (m->finished) {
      c->close(MAILBOX_EXPIRED);
      return;
    }
    if (side == Side::Host) {
      m->host = c;
      c->send(presence(*m));
      return;
    }
    m->guest = c;
    std::string notice = presence(*m);
    if (m->host) m->host->send(notice);
    c->send(notice);
    for (auto& text : m->for_guest) c->send(std::move(text));
    m->for_guest.clear();
    m->pending_bytes = 0;
  }

  // Hands `text` to a side that is there, unless that side has more than
  // the outbox bound waiting: then it does not read, and the mailbox ends.
  void deliver(const std::shared_ptr<Mailbox>& m, const std::shared_ptr<Conn>& to, std::string text) {
    if (to->outbox_bytes + text.size() > limits.max_outbox) {
      to->drop_outbox();
      finish(m, MAILBOX_OVERFLOW);
      return;
    }
    to->send(std::move(text));
  }

  void relay(const std::shared_ptr<Mailbox>& m, Side from, std::string text) {
    if (m->finished) return;
    if (from == Side::Guest) {
      if (m->host) deliver(m, m->host, std::move(text));
      return;
    }
    if (m->guest) {
      deliver(m, m->guest, std::move(text));
      return;
    }
    m->pending_bytes += text.size();
    if (m->pending_bytes > limits.max_pending) {
      finish(m, MAILBOX_OVERFLOW);
      return;
    }
    m->for_guest.push_back(std::move(text));
  }

  // Closes the connection when the write about to start has not ended
  // within the write timeout: the other end does not take what is sent.
  void arm_write_deadline(const std::shared_ptr<Conn>& c) {
    c->write_deadline.expires_after(limits.write_timeout);
    c->write_deadline.async_wait([weak = std::weak_ptr<Conn>(c)](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto conn = weak.lock()) beast::get_lowest_layer(conn->ws).close();
    });
  }

  boost::asio::awaitable<void> run_writer(std::shared_ptr<Conn> c) {
    while (true) {
      if (!c->outbox.empty()) {
        std::string text = std::move(c->outbox.front());
        c->outbox.pop_front();
        c->outbox_bytes -= std::min(c->outbox_bytes, text.size());
        c->ws.text(true);
        arm_write_deadline(c);
        auto [ec, n] = co_await c->ws.async_write(asio::buffer(text), use_tuple);
        c->write_deadline.cancel();
        (void)n;
        if (ec) break;
        continue;
      }
      if (c->close_reason) {
        websocket::close_reason reason(websocket::close_code::normal, *c->close_reason);
        arm_write_deadline(c);
        auto [ec] = co_await c->ws.async_close(reason, use_tuple);
        c->write_deadline.cancel();
        (void)ec;
        break;
      }
      co_await c->wake.wait();
    }
    c->writer_done = true;
    // A writer that failed leaves the reader to find the broken connection.
    beast::get_lowest_layer(c->ws).cancel();
  }

  boost::asio::awaitable<void> run_side(std::shared_ptr<Mailbox> m, Side side, std::shared_ptr<Conn> c) {
    helpers.spawn(strand, run_writer(c));
    attach(m, side, c);
    beast::flat_buffer buffer;
    // A side that sends its close and hangs up at once looks like one that
    // just disconnected; the other side hears the same either way.
    const char* why = MAILBOX_PEER_LEFT;
    while (true) {
      auto [ec, n] = co_await c->ws.async_read(buffer, use_tuple);
      (void)n;
      if (ec) break;
      if (c->ws.got_text()) relay(m, side, beast::buffers_to_string(buffer.data()));
      buffer.clear();
    }
    // The side left: the other side is told and the mailbox ends.
    if (side == Side::Host && m->host == c) m->host.reset();
    if (side == Side::Guest && m->guest == c) m->guest.reset();
    finish(m, why);
    c->close(why);
  }

  boost::asio::awaitable<void> serve_connection(tcp::socket socket) {
    auto self = shared_from_this();
    Counted counted(this);
    boost::system::error_code pec;
    auto peer = socket.remote_endpoint(pec);
    if (pec) co_return;
    // Over a cap the connection is dropped before anything is read: that
    // costs the least.
    if (connections > limits.max_connections) co_return;
    auto now = Clock::now();
    sweep_clients(now);
    ClientSlot slot;
    slot.key = client_key(peer.address());
    ClientRecord& record = clients[slot.key];
    if (record.connections >= limits.connections_per_client) co_return;
    ++record.connections;
    slot.st = this;
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(limits.request_timeout);
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(REQUEST_HEAD_LIMIT);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)rn;
    if (rec) co_return;
    auto req = parser.release();
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};

    auto reply = [&](http::status status, std::string_view body) -> boost::asio::awaitable<void> {
      http::response<http::string_body> res{status, req.version()};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.set(http::field::connection, "close");
      res.body() = std::string(body);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      (void)wec;
      (void)wn;
      beast::error_code sec;
      stream.socket().shutdown(tcp::socket::shutdown_send, sec);
    };

    if (path == "/healthz" && !websocket::is_upgrade(req)) {
      if (req.method() != http::verb::get && req.method() != http::verb::head) {
        co_await reply(http::status::method_not_allowed, "method not allowed\n");
      } else {
        co_await reply(http::status::ok, "ok\n");
      }
      co_return;
    }
    // Anything but a mailbox is answered 400, not 404: a client that meets
    // it knows that its base URL is wrong, not the code.
    std::string_view prefix = "/v1/mailbox/";
    if (!path.starts_with(prefix) || path.substr(prefix.size()).find('/') != std::string_view::npos) {
      co_await reply(http::status::bad_request,
                     "no mailbox at this path: the rendezvous URL should be this server's base URL\n");
      co_return;
    }
    if (!websocket::is_upgrade(req)) {
      co_await reply(http::status::bad_request, "a mailbox is opened with a WebSocket upgrade\n");
      co_return;
    }
    std::string nameplate = control::percent_decode(path.substr(prefix.size()));
    std::optional<Side> side;
    for (const auto& [k, v] : control::parse_query_pairs(query)) {
      if (k == "side" && v == "host")
        side = Side::Host;
      else if (k == "side" && v == "guest")
        side = Side::Guest;
    }
    if (!side) {
      co_await reply(http::status::bad_request, "side must be host or guest\n");
      co_return;
    }
    // The client record lives as long as this connection holds its slot.
    ClientRecord& client = clients[slot.key];
    bool within_rate = *side == Side::Host ? client.mailboxes.take(Clock::now(), limits.mailboxes_per_minute)
                                           : client.guesses.take(Clock::now(), limits.guesses_per_minute);
    auto admitted = within_rate ? admit(nameplate, *side) : std::variant<std::shared_ptr<Mailbox>, unsigned>(429u);
    if (auto* status = std::get_if<unsigned>(&admitted)) {
      const char* text = *status == 409   ? "nameplate already in use\n"
                         : *status == 410 ? "nameplate expired or already used\n"
                         : *status == 404 ? "no such mailbox\n"
                         : *status == 429 ? "too many attempts from this address; try again in a minute\n"
                                          : "rendezvous busy\n";
      co_await reply(static_cast<http::status>(*status), text);
      co_return;
    }
    auto m = std::get<std::shared_ptr<Mailbox>>(admitted);
    stream.expires_never();
    auto c = std::make_shared<Conn>(std::move(stream), strand);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = limits.request_timeout;
    // A ping goes out after half the idle limit (Beast halves it); a side
    // that answers nothing by the end of it is closed.
    t.idle_timeout = limits.idle_timeout;
    t.keep_alive_pings = true;
    c->ws.set_option(t);
    c->ws.read_message_max(limits.max_message);
    auto [aec] = co_await c->ws.async_accept(req, use_tuple);
    if (aec) {
      finish(m, MAILBOX_PEER_LEFT);
      co_return;
    }
    co_await run_side(m, *side, c);
  }

  // Waits until every connection task has ended, at most a little longer
  // than a close may take.
  boost::asio::awaitable<void> drain() {
    auto ended = connection_tasks.join();
    co_await with_timeout(ended, limits.request_timeout + std::chrono::seconds(1));
  }

  boost::asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) {
        if (stopping || ec == asio::error::operation_aborted) co_return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          // Out of file descriptors: let a moment pass instead of spinning.
          asio::steady_timer pause(strand, std::chrono::milliseconds(100));
          co_await pause.async_wait(use_tuple);
          continue;
        }
        throw Error(ec.message());
      }
      connection_tasks.spawn(strand, serve_connection(std::move(socket)));
    }
  }
};

MailboxServer::MailboxServer(asio::any_io_executor executor, MailboxServerLimits limits)
    : state_(std::make_shared<MailboxServerState>(std::move(executor), limits)) {}

MailboxServer::~MailboxServer() { stop(); }

std::uint16_t MailboxServer::listen(const std::string& address, std::uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) fail("invalid listen address '{}'", address);
  tcp::endpoint ep(ip, port);
  auto& a = state_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw error_from(ec);
  return a.local_endpoint().port();
}

boost::asio::awaitable<void> MailboxServer::serve() {
  auto accepting = state_->accept_loop();
  co_await run_on(state_->strand, accepting);
  auto draining = state_->drain();
  co_await run_on(state_->strand, draining);
}

void MailboxServer::stop() {
  auto st = state_;
  asio::dispatch(st->strand, [st] {
    if (st->stopping) return;
    st->stopping = true;
    boost::system::error_code ec;
    st->acceptor.close(ec);
    auto open = st->open;
    for (auto& [name, m] : open) st->finish(m, MAILBOX_SHUTTING_DOWN);
  });
}

std::size_t MailboxServer::open_mailboxes() const { return state_->open_count; }

std::size_t MailboxServer::open_connections() const { return state_->connection_count; }

}  // namespace tervik::pairing
