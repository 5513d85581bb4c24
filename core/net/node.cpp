// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/net/node.hpp"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "build_config.hpp"
#include "core/net/frame.hpp"
#include "core/util/notify.hpp"
#include "core/util/run_on.hpp"
#include "core/util/signal.hpp"
#include "core/util/error.hpp"
#include "core/util/error_kind.hpp"
#include "core/util/text.hpp"
#include "core/util/timeout.hpp"

namespace tervik::net {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

RelayChoice choose_relays(bool disable_relay, const std::optional<std::string>& relay_url) {
  if (disable_relay) return {RelayChoice::Kind::none, ""};
  std::string_view url = relay_url ? trim_whitespace(*relay_url) : std::string_view{};
  if (url.empty()) return {RelayChoice::Kind::builtin, build::DEFAULT_RELAY_URL};
  if (ascii_iequal(url, TRANSPORT_RELAY_SET_NAME)) return {RelayChoice::Kind::transport_set, ""};
  return {RelayChoice::Kind::url, std::string(url)};
}

void check_url(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) {
    fail("relative URL without a base");
  }
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') fail("relative URL without a base");
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return;  // an opaque URL such as mailto:
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) fail("invalid IPv6 address");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') fail("invalid port number");
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c);
    host = host.substr(0, c);
  }
  if (host.empty()) fail("empty host");
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.size() > 5) fail("invalid port number");
    unsigned value = 0;
    for (char c : port) {
      if (!is_digit(c)) fail("invalid port number");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) fail("invalid port number");
  }
}

namespace asio = boost::asio;

// One dial of a peer and its outcome, which every caller that came while it
// ran takes. The outcome fields are under the node's mutex.
struct PeerNode::Dial {
  Notify done;
  std::optional<transport::Connection> conn;
  std::optional<Error> failure;
};

struct PeerNode::Slot {
  std::shared_ptr<Dial> dialing;              // under the node's mutex; the dial in progress
  std::optional<transport::Connection> conn;  // under the node's mutex
  std::uint64_t generation = 0;               // under the node's mutex; a disconnect counts it up
};

namespace {

transport::SecretKey transport_key(const SecretKey& key) { return transport::secret_key_from_seed(key.seed()); }

transport::DialAddress dial_address(const MachineId& id, const std::optional<EndpointAddr>& addr) {
  transport::DialAddress d;
  d.key = id.bytes();
  if (!addr) return d;
  for (const auto& a : addr->addrs) {
    if (const auto* ip = std::get_if<SocketAddr>(&a)) {
      std::span<const std::uint8_t> bytes(ip->ip.data(), ip->v6 ? 16u : 4u);
      d.direct.push_back(transport::SocketAddress::from_bytes(bytes, ip->port));
    } else if (const auto* relay = std::get_if<RelayUrl>(&a)) {
      d.relays.push_back(relay->url);
    }
  }
  return d;
}

SocketAddr socket_addr(const transport::SocketAddress& a) {
  SocketAddr s;
  s.v6 = a.is_ipv6();
  auto bytes = a.ip_bytes();
  std::copy(bytes.begin(), bytes.end(), s.ip.begin());
  s.port = a.port();
  return s;
}

// The offline check's refusal, which is not tried again.
class OfflineError : public Error {
 public:
  explicit OfflineError(std::string message) : Error(ErrorKind::peer_offline, &raise_as, std::move(message)) {}

 private:
  explicit OfflineError(const Error& copy) : Error(copy) {}
  [[noreturn]] static void raise_as(const Error& copy) { throw OfflineError(copy); }
};

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

std::uint16_t preferred_peer_port(const MachineId& id) {
  unsigned bytes = (unsigned{id.bytes()[0]} << 8) | id.bytes()[1];
  return static_cast<std::uint16_t>(PEER_PORT_BASE + bytes % PEER_PORT_SPAN);
}

PeerNode::PeerNode(MachineId id, RelayChoice relays, transport::Endpoint endpoint, asio::any_io_executor ex,
                   std::chrono::milliseconds dial_timeout)
    : id_(id),
      relays_(std::move(relays)),
      endpoint_(std::move(endpoint)),
      executor_(std::move(ex)),
      dial_timeout_(dial_timeout),
      tasks_(executor_) {}

boost::asio::awaitable<std::shared_ptr<PeerNode>> PeerNode::bind(const SecretKey& key, const RelayChoice& relays) {
  PeerBindOptions options;
  co_return co_await bind(key, relays, options);
}

boost::asio::awaitable<std::shared_ptr<PeerNode>> PeerNode::bind(const SecretKey& key, const RelayChoice& relays,
                                                                 const PeerBindOptions& options) {
  if (relays.kind == RelayChoice::Kind::url) {
    with_context(fmt::format("invalid relay_url {}", relays.url), [&] { check_url(relays.url); });
  }
  MachineId id(key.public_key());
  transport::EndpointOptions opts;
  opts.secret_key = transport_key(key);
  opts.alpns = {PEER_ALPN};
  opts.idle_timeout = options.idle_timeout;
  opts.keep_alive = options.keep_alive;
  opts.max_streams = options.max_streams;
  switch (relays.kind) {
    case RelayChoice::Kind::none:
      opts.relay.kind = transport::RelayMode::Kind::disabled;
      break;
    case RelayChoice::Kind::transport_set:
      opts.relay.kind = transport::RelayMode::Kind::default_set;
      break;
    case RelayChoice::Kind::builtin:
    case RelayChoice::Kind::url:
      opts.relay.kind = transport::RelayMode::Kind::custom;
      opts.relay.url = relays.url;
      break;
  }
  std::uint16_t first = options.port.value_or(preferred_peer_port(id));
  auto where = [&](std::uint16_t port) {
    std::string ip = options.ip.value_or("::");
    return transport::SocketAddress::from_ip(ip, port);
  };
  transport::Endpoint endpoint;
  std::exception_ptr failure;
  opts.bind = where(first);
  try {
    endpoint = co_await transport::Endpoint::bind(opts);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && first != 0) {
    // The usual port is taken: any free one.
    opts.bind = where(0);
    endpoint = co_await transport::Endpoint::bind(opts);
  } else if (failure) {
    std::rethrow_exception(failure);
  }
  auto ex = co_await asio::this_coro::executor;
  auto node = std::make_shared<PeerNode>(id, relays, std::move(endpoint), ex, options.dial_timeout);
  node->tasks_.spawn(keep_open(node));
  co_return node;
}

boost::asio::awaitable<void> PeerNode::keep_open(std::weak_ptr<PeerNode> weak) {
  try {
    Signal never(co_await asio::this_coro::executor);
    co_await never.wait();
  } catch (...) {
    // Cancelled: the node's scope closes.
  }
  co_await asio::this_coro::reset_cancellation_state();
  if (auto node = weak.lock()) co_await node->shut(std::chrono::seconds(1));
}

EndpointAddr PeerNode::addr() const {
  EndpointAddr a{id_, {}};
  if (closed()) return a;
  std::lock_guard lock(addresses_->mutex);
  auto now = std::chrono::steady_clock::now();
  if (addresses_->at && now - *addresses_->at < ADDRESS_REFRESH) return addresses_->addr;
  transport::DialAddress own = endpoint_.address();
  for (const auto& s : own.direct) {
    if (s.is_unspecified() || s.port() == 0) continue;
    a.addrs.insert(socket_addr(s));
  }
  for (const auto& r : own.relays) a.addrs.insert(RelayUrl{r});
  addresses_->at = now;
  addresses_->addr = a;
  return a;
}

std::uint16_t PeerNode::port() const { return endpoint_.bound_address().port(); }

boost::asio::awaitable<bool> PeerNode::wait_online(std::chrono::milliseconds limit) {
  if (closed()) co_return false;
  co_return co_await endpoint_.wait_online(limit);
}

boost::asio::awaitable<void> PeerNode::set_peer_addr(const EndpointAddr& addr) {
  if (addr.addrs.empty()) co_return;
  std::lock_guard lock(mutex_);
  book_.insert_or_assign(addr.id, addr);
}

std::optional<EndpointAddr> PeerNode::peer_addr(const MachineId& id) const {
  std::lock_guard lock(mutex_);
  auto it = book_.find(id);
  if (it == book_.end()) return std::nullopt;
  return it->second;
}

std::map<MachineId, EndpointAddr> PeerNode::peer_addrs() const {
  std::lock_guard lock(mutex_);
  return book_;
}

std::shared_ptr<PeerNode::Slot> PeerNode::slot(const MachineId& id) {
  std::lock_guard lock(mutex_);
  auto& s = slots_[id];
  if (!s) s = std::make_shared<Slot>();
  return s;
}

void PeerNode::set_offline_check(OfflineCheck check) {
  std::lock_guard lock(mutex_);
  offline_check_ = std::move(check);
}

boost::asio::awaitable<transport::Connection> PeerNode::connect_peer(const MachineId& id, PeerCall call) {
  auto self = shared_from_this();
  auto s = slot(id);
  // Under the node's mutex.
  auto cached = [&]() -> std::optional<transport::Connection> {
    if (!s->conn) return std::nullopt;
    // A connection that has ended is dropped without a close of our own.
    if (s->conn->close_reason()) {
      s->conn.reset();
      return std::nullopt;
    }
    return s->conn->share();
  };
  OfflineCheck check;
  std::optional<transport::Connection> found;
  {
    std::lock_guard lock(mutex_);
    found = cached();
    if (call == PeerCall::request) check = offline_check_;
  }
  if (found) co_return std::move(*found);
  if (check) {
    if (auto why = check(id)) throw OfflineError(std::move(*why));
  }

  std::shared_ptr<Dial> dialing;
  std::optional<Notify::Waiter> waiter;
  bool start = false;
  std::uint64_t generation = 0;
  transport::DialAddress target;
  {
    std::lock_guard lock(mutex_);
    found = cached();
  }
  if (found) co_return std::move(*found);
  {
    std::lock_guard lock(mutex_);
    if (!s->dialing) {
      s->dialing = std::make_shared<Dial>();
      start = true;
      generation = s->generation;
      auto it = book_.find(id);
      target = dial_address(id, it == book_.end() ? std::nullopt : std::optional<EndpointAddr>(it->second));
    }
    dialing = s->dialing;
    waiter.emplace(dialing->done.subscribe());
  }
  // The dial is a task of its own, so that a caller that gives up (its time
  // limit passed) leaves it to the others who wait for it. It ends by itself
  // within the dial limit, or at once when the endpoint closes, so the
  // node's close waits for it without cancelling it (and it runs on the
  // node's executor, as it always did).
  if (start && !tasks_.spawn_uncancelled(executor_, dial(id, s, dialing, std::move(target), generation))) {
    // The node closed meanwhile.
    {
      std::lock_guard lock(mutex_);
      dialing->failure = Error(fmt::format("connecting to {}: endpoint is closed", id.short_id()));
      if (s->dialing == dialing) s->dialing.reset();
    }
    dialing->done.notify_waiters();
  }
  co_await waiter->wait();
  std::optional<Error> failure;
  {
    std::lock_guard lock(mutex_);
    if (dialing->conn) {
      found = dialing->conn->share();
    } else {
      failure = dialing->failure;
    }
  }
  if (found) co_return std::move(*found);
  failure->raise();
}

boost::asio::awaitable<void> PeerNode::dial(MachineId id, std::shared_ptr<Slot> s, std::shared_ptr<Dial> dialing,
                                            transport::DialAddress target, std::uint64_t generation) {
  auto self = shared_from_this();
  std::optional<transport::Connection> conn;
  std::optional<Error> failure;
  try {
    auto op = endpoint_.connect(target, PEER_ALPN);
    conn = co_await with_timeout(op, dial_timeout_);
    if (!conn) failure = Error(fmt::format("timed out connecting to {}", id.short_id()));
  } catch (...) {
    failure = Error(fmt::format("connecting to {}: {}", id.short_id(), current_error().text()));
  }
  {
    std::lock_guard lock(mutex_);
    if (conn) {
      // A disconnect while the dial ran: the connection serves this dial's
      // callers only.
      if (s->generation == generation && !closed_) s->conn = conn->share();
      dialing->conn = std::move(conn);
    } else {
      dialing->failure = std::move(failure);
    }
    if (s->dialing == dialing) s->dialing.reset();
  }
  dialing->done.notify_waiters();
}

namespace {

// Exchanges that keep their stream for long: tunnels and attaches.
bool long_lived(const Request& request) {
  return std::holds_alternative<RequestTcp>(request) || std::holds_alternative<RequestAgentAttach>(request);
}

// A long-lived exchange found no stream free: it fails alone.
class NoStreamFree : public Error {
 public:
  explicit NoStreamFree(std::string message) : Error(ErrorKind::no_stream_free, &raise_as, std::move(message)) {}

 private:
  explicit NoStreamFree(const Error& copy) : Error(copy) {}
  [[noreturn]] static void raise_as(const Error& copy) { throw NoStreamFree(copy); }
};

}  // namespace

boost::asio::awaitable<PeerExchange> PeerNode::attempt(const MachineId& id, const Request& request,
                                                       transport::Connection& conn, Progress& progress) {
  if (long_lived(request)) {
    // A tunnel or an attach uses its stream on the connection's own thread
    // from here on; its opening exchange (a short request and reply) runs
    // there too, each call in place, rather than hopping there and back.
    auto ex = conn.executor();
    auto here = attempt_here(id, request, conn, progress);
    co_return co_await run_on(ex, here);
  }
  co_return co_await attempt_here(id, request, conn, progress);
}

boost::asio::awaitable<PeerExchange> PeerNode::attempt_here(const MachineId& id, const Request& request,
                                                            transport::Connection& conn, Progress& progress) {
  transport::BiStream bi;
  if (long_lived(request)) {
    std::optional<transport::BiStream> opened;
    try {
      // With a stream free it opens at once (in place, on the connection's
      // thread, nothing can take the stream in between): no time limit to
      // set up.
      if (co_await conn.streams_left() > SHORT_EXCHANGE_STREAMS) {
        opened = co_await conn.open_bi(SHORT_EXCHANGE_STREAMS);
      } else {
        auto open = conn.open_bi(SHORT_EXCHANGE_STREAMS);
        opened = co_await with_timeout(open, LONG_EXCHANGE_OPEN_WAIT);
      }
    } catch (...) {
      current_error().context("opening stream").raise();
    }
    if (!opened) {
      throw NoStreamFree(
          fmt::format("{} takes no more tunnels or attaches now: every stream it allows is in use "
                      "(none came free within {} s)",
                      name_of(id), LONG_EXCHANGE_OPEN_WAIT.count()));
    }
    bi = std::move(*opened);
  } else {
    try {
      bi = co_await conn.open_bi();
    } catch (...) {
      current_error().context("opening stream").raise();
    }
  }
  bi.send.set_priority(stream_priority(request));
  std::optional<Error> failure;
  try {
    co_await write_frame(bi.send, request);
    progress.written = true;
    Response response = co_await read_response_frame(bi.recv);
    co_return PeerExchange{std::move(bi.send), std::move(bi.recv), std::move(response)};
  } catch (...) {
    failure = current_error();
  }
  progress.written = true;
  progress.delivered = bi.send.acknowledged_bytes() > 0;
  failure->raise();
}

std::string PeerNode::name_of(const MachineId& id) const {
  std::function<std::string(const MachineId&)> namer;
  {
    std::lock_guard lock(mutex_);
    namer = namer_;
  }
  if (namer) {
    try {
      return namer(id);
    } catch (...) {
    }
  }
  return id.short_id();
}

void PeerNode::set_namer(std::function<std::string(const MachineId&)> namer) {
  std::lock_guard lock(mutex_);
  namer_ = std::move(namer);
}

Error PeerNode::describe_failure(const MachineId& id, const transport::Connection& conn, Error failure) const {
  auto reason = conn.close_reason();
  if (!reason) return failure;
  std::string name = name_of(id);
  using Kind = transport::CloseReason::Kind;
  switch (reason->kind) {
    case Kind::peer_reset:
      return Error(fmt::format("{} restarted", name));
    case Kind::timed_out:
      return Error(fmt::format("{} did not answer", name));
    case Kind::application:
    case Kind::transport:
      // The peer's own words ("closed by peer: 403 not a circle member").
      return failure;
    case Kind::local:
      // This side gives a connection up ("bye") when its peer stopped
      // answering on it.
      if (reason->code == BYE_CLOSE_CODE && (reason->reason == BYE_CLOSE_REASON || reason->reason.empty())) {
        return Error(fmt::format("{} did not answer", name));
      }
      return Error(fmt::format("the connection to {} was closed: {}", name,
                               reason->reason.empty() ? std::to_string(reason->code) : reason->reason));
  }
  return failure;
}

void PeerNode::evict(const MachineId& id) {
  std::optional<transport::Connection> conn;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    ++it->second->generation;
    conn = std::exchange(it->second->conn, std::nullopt);
  }
  if (conn) conn->close(BYE_CLOSE_CODE, BYE_CLOSE_REASON);
}

boost::asio::awaitable<PeerExchange> PeerNode::open_peer_exchange(const MachineId& id, const Request& request,
                                                                  PeerCall call) {
  auto self = shared_from_this();
  Progress progress;
  std::optional<Error> first;
  std::optional<transport::Connection> used;
  bool no_stream = false;
  try {
    transport::Connection conn = co_await connect_peer(id, call);
    used = conn.share();
    co_return co_await attempt(id, request, conn, progress);
  } catch (const OfflineError&) {
    // Known to be offline: asking again would only say so twice.
    throw;
  } catch (const NoStreamFree&) {
    first = current_error();
    no_stream = true;
  } catch (...) {
    first = current_error();
  }
  // The connection is fine; the peer has no stream to spare.
  if (no_stream) first->raise();
  // The connection died under the request without its peer closing it:
  // the peer restarted, went silent, or this side gave up on it.
  bool died = false;
  if (used) {
    if (auto reason = used->close_reason()) {
      using Kind = transport::CloseReason::Kind;
      died = reason->kind == Kind::peer_reset || reason->kind == Kind::timed_out ||
             (reason->kind == Kind::local && reason->code == BYE_CLOSE_CODE);
    }
  }
  // A connection still open failed only this request's stream (the peer's
  // handler reset it, or answered something unreadable): the attaches and
  // tunnels on it carry on, and a retry takes a new stream on it.
  bool open = used && !used->close_reason();
  if (used) first = describe_failure(id, *used, std::move(*first));
  auto state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) first->raise();
  if (!open) evict(id);
  // A request that may have reached the peer is sent again only when
  // carrying it out twice changes nothing. One that its connection lost
  // before the peer acknowledged any of it never reached the peer.
  bool unseen = !progress.written || (died && !progress.delivered);
  if (!unseen && !request_only_reads(request)) first->raise();

  std::optional<transport::Connection> conn;
  std::optional<Error> second;
  try {
    conn = co_await connect_peer(id, call);
  } catch (...) {
    second = current_error();
  }
  if (second) {
    std::vector<std::string> chain{first->text()};
    chain.insert(chain.end(), second->chain().begin(), second->chain().end());
    throw Error(std::move(chain));
  }
  Progress again;
  std::optional<Error> failure;
  try {
    co_return co_await attempt(id, request, *conn, again);
  } catch (...) {
    failure = current_error();
  }
  describe_failure(id, *conn, std::move(*failure)).raise();
}

boost::asio::awaitable<Response> PeerNode::peer_request(const MachineId& id, const Request& request, PeerCall call) {
  PeerExchange x = co_await open_peer_exchange(id, request, call);
  try {
    co_await x.send.finish();
  } catch (...) {
    // The reply is what counts.
  }
  co_return peer_reply_result(std::move(x.response));
}

boost::asio::awaitable<void> PeerNode::disconnect_peer(const MachineId& id) {
  evict(id);
  co_return;
}

bool PeerNode::heard_from_since(const MachineId& id, std::chrono::steady_clock::time_point since) const {
  std::lock_guard lock(mutex_);
  if (auto it = slots_.find(id); it != slots_.end() && it->second->conn) {
    if (it->second->conn->last_heard() >= since) return true;
  }
  if (auto it = incoming_.find(id); it != incoming_.end()) {
    for (const auto& [token, conn] : it->second) {
      if (conn.last_heard() >= since) return true;
    }
  }
  return false;
}

void PeerNode::cut_off_peer(const MachineId& id, std::uint64_t code, std::string_view reason) {
  std::optional<transport::Connection> cached;
  std::map<std::uint64_t, transport::Connection> served;
  {
    std::lock_guard lock(mutex_);
    if (auto it = slots_.find(id); it != slots_.end()) {
      ++it->second->generation;
      cached = std::exchange(it->second->conn, std::nullopt);
    }
    if (auto it = incoming_.find(id); it != incoming_.end()) {
      for (auto& [token, conn] : it->second) served.emplace(token, conn.share());
    }
  }
  if (cached) cached->close(code, reason);
  for (auto& [token, conn] : served) conn.close(code, reason);
}

boost::asio::awaitable<std::optional<transport::Incoming>> PeerNode::accept() {
  if (closed()) co_return std::nullopt;
  co_return co_await endpoint_.accept();
}

PeerNode::Tracked PeerNode::track_incoming(const MachineId& id, const transport::Connection& conn) {
  std::lock_guard lock(mutex_);
  std::uint64_t token = next_token_++;
  incoming_[id].emplace(token, conn.share());
  return Tracked(weak_from_this(), id, token);
}

void PeerNode::untrack(const MachineId& id, std::uint64_t token) {
  std::optional<transport::Connection> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = incoming_.find(id);
    if (it == incoming_.end()) return;
    if (auto c = it->second.find(token); c != it->second.end()) {
      gone = std::move(c->second);
      it->second.erase(c);
    }
    if (it->second.empty()) incoming_.erase(it);
  }
  // `gone` is released here, outside the lock.
}

PeerNode::Tracked::Tracked(Tracked&& other) noexcept
    : node_(std::move(other.node_)), id_(other.id_), token_(std::exchange(other.token_, 0)) {}

PeerNode::Tracked& PeerNode::Tracked::operator=(Tracked&& other) noexcept {
  if (this != &other) {
    if (token_ != 0) {
      if (auto n = node_.lock()) n->untrack(id_, token_);
    }
    node_ = std::move(other.node_);
    id_ = other.id_;
    token_ = std::exchange(other.token_, 0);
  }
  return *this;
}

PeerNode::Tracked::~Tracked() {
  if (token_ == 0) return;
  if (auto n = node_.lock()) n->untrack(id_, token_);
}

std::optional<std::vector<PeerPath>> PeerNode::paths(const MachineId& id) const {
  std::vector<PeerPath> out;
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  auto live = [&](const transport::Connection& c) {
    if (c.close_reason()) return;
    auto paths = c.paths();
    if (paths.empty()) out.push_back(PeerPath{transport::PathInfo::Kind::ip, true});
    for (const auto& p : paths) out.push_back(PeerPath{p.kind, p.active});
  };
  if (auto it = slots_.find(id); it != slots_.end() && it->second->conn) live(*it->second->conn);
  if (auto it = incoming_.find(id); it != incoming_.end()) {
    for (const auto& [token, conn] : it->second) live(conn);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

boost::asio::awaitable<void> PeerNode::network_changed() {
  if (closed()) co_return;
  {
    std::lock_guard lock(addresses_->mutex);
    addresses_->at.reset();
  }
  endpoint_.network_changed();
  {
    std::lock_guard lock(mapper_mutex_);
    if (mapper_) mapper_->network_changed();
  }
  co_return;
}

void PeerNode::start_port_mapping() {
  std::lock_guard lock(mapper_mutex_);
  if (mapper_ || closed() || !endpoint_.bound_address().is_unspecified()) return;
  std::weak_ptr<PeerNode> weak = weak_from_this();
  PortMapper::Options options;
  options.internal_port = port();
  options.changed = [weak](const std::optional<PortMapping>& m) {
    auto node = weak.lock();
    if (!node) return;
    std::vector<transport::SocketAddress> mapped;
    if (m) mapped.push_back(m->external);
    node->endpoint_.set_mapped_addresses(std::move(mapped));
    std::lock_guard lock(node->addresses_->mutex);
    node->addresses_->at.reset();
  };
  mapper_ = std::make_unique<PortMapper>(std::move(options));
}

std::optional<PortMappingState> PeerNode::port_mapping() const {
  std::lock_guard lock(mapper_mutex_);
  if (!mapper_) return std::nullopt;
  return mapper_->state();
}

void PeerNode::stop_port_mapping(std::chrono::milliseconds limit) {
  std::lock_guard lock(mapper_mutex_);
  if (mapper_) mapper_->stop(limit);
}

boost::asio::awaitable<void> PeerNode::close(std::chrono::milliseconds limit) {
  auto self = shared_from_this();
  co_await shut(limit);
  co_await tasks_.close();
}

boost::asio::awaitable<bool> PeerNode::shut(std::chrono::milliseconds limit) {
  std::vector<transport::Connection> conns;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return false;
    closed_ = true;
    for (auto& [id, s] : slots_) {
      if (s->conn) conns.push_back(std::move(*s->conn));
      s->conn.reset();
    }
    incoming_.clear();
  }
  co_await endpoint_.close(limit);
  co_return true;
}

bool PeerNode::closed() const {
  std::lock_guard lock(mutex_);
  return closed_ || endpoint_.is_closed();
}

}  // namespace tervik::net
