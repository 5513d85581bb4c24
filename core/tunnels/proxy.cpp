// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/tunnels/proxy.hpp"

#include <array>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/tunnels/tunnel.hpp"
#include "core/util/error.hpp"
#include "core/util/log.hpp"
#include "core/util/run_on.hpp"
#include "core/util/runtime.hpp"
#include "core/util/text.hpp"
#include "core/util/timeout.hpp"

using tervik::services::ServiceRegistry;

namespace tervik::tunnels {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::services::proxy";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// After an error reply: how long, and how many bytes, the client's further
// input is read and dropped before the connection closes.
constexpr std::chrono::milliseconds PROXY_LINGER_TIME{1000};
// Tested before each read, so the amount dropped can pass this by less than one read chunk.
constexpr std::size_t PROXY_LINGER_BYTES = 64 * 1024;

// Changes only A to Z and leaves other bytes alone, independent of the locale, which is what
// header names need.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Any status not listed gets the 502 phrase, so a new status needs a case here as well.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Bad Gateway";
  }
}

// What the accept loop and its connections share: the counts of
// connections held and of refusals still being answered. Used on `strand`
// only.
struct ProxyShared {
  // The strand is handed in rather than made here; the accept loop runs on it, which lets it use
  // the counts without a lock.
  ProxyShared(asio::strand<asio::any_io_executor> s, ProxyLimits l) : strand(std::move(s)), limits(l) {}
  asio::strand<asio::any_io_executor> strand;
  ProxyLimits limits;
  // Raised by the accept loop and lowered by a handler posted to the strand when a connection
  // ends, whether it failed or not.
  std::size_t active = 0;
  std::size_t refusing = 0;
};

// Refusals answered at once beside the connections held; past them a
// newcomer is closed without a word.
constexpr std::size_t PROXY_REFUSALS_AT_ONCE = 64;

// These errors concern one connection or a passing shortage, not the listener itself. ENFILE, the
// system-wide file limit, is compared by number because Asio names only the per-process one.
bool transient_accept_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec.value() == ENFILE ||
         ec == asio::error::connection_reset;
}

// Writes the reply, then closes gracefully: what the client still sends is
// read and dropped for a moment, since closing with unread bytes would reset
// the connection and could take the reply with it.
boost::asio::awaitable<void> reply(tcp::socket& client, unsigned status, std::string_view body) {
  // The write only refers to this string, so it has to stay in the frame until the write
  // completes.
  std::string text = proxy_error_response(status, body);
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(text), use_tuple);
  if (ec) throw error_from(ec);
  error_code ignored;
  // Ends only the sending side: the client sees the end of the reply while its remaining input can
  // still be read.
  client.shutdown(tcp::socket::shutdown_send, ignored);
  // One deadline covers all the reads together, so a client that keeps sending small pieces cannot
  // prolong the linger.
  auto until = std::chrono::steady_clock::now() + PROXY_LINGER_TIME;
  std::array<char, PROXY_READ_CHUNK> sink;
  std::size_t dropped = 0;
  while (dropped < PROXY_LINGER_BYTES) {
    auto read = client.async_read_some(asio::buffer(sink), use_tuple);
    auto result = co_await with_timeout(read, until - std::chrono::steady_clock::now());
    if (!result) break;
    auto [read_ec, got] = *result;
    if (read_ec) break;
    dropped += got;
  }
}

// Runs as a task of its own, so it owns its socket and copies of the registry pointer and
// resolver. The socket closes when the coroutine ends, which is what finishes each error reply.
boost::asio::awaitable<void> proxy_connection(tcp::socket client, std::shared_ptr<ServiceRegistry> registry,
                                              ProxyResolver resolve, std::uint16_t port,
                                              std::chrono::milliseconds head_timeout) {
  std::string head;
  head.reserve(PROXY_READ_CHUNK);
  std::array<char, PROXY_READ_CHUNK> chunk;
  // Fixed once for the whole head; bytes trickling in do not extend it.
  auto deadline = std::chrono::steady_clock::now() + head_timeout;

  while (true) {
    auto read = client.async_read_some(asio::buffer(chunk), use_tuple);
    auto result = co_await with_timeout(read, deadline - std::chrono::steady_clock::now());
    if (!result) co_return;  // no complete head in time
    auto [ec, n] = *result;
    // A client that leaves before its head is complete ends quietly; other read errors are thrown
    // and logged by connection_ended.
    if (ec == asio::error::eof) co_return;
    if (ec) throw error_from(ec);
    head.append(chunk.data(), n);
    // The whole head is searched rather than the new chunk, since the blank line may be split
    // between reads, as "\r\n\r" and then "\n".
    if (head.size() >= 4 && head.find("\r\n\r\n") != std::string::npos) break;
    // Checked after the search, so a head whose end arrived with this read is accepted even if the
    // buffer is over the limit. The buffer can exceed the limit by at most one chunk.
    if (head.size() > PROXY_HEAD_LIMIT) {
      co_await reply(client, 431, "request head too large");
      co_return;
    }
  }

  auto host = find_host_header(head);
  if (!host) {
    co_await reply(client, 400, "missing Host header");
    co_return;
  }
  // A Host outside the proxy's name scheme gets a 404 that explains the scheme, while a missing
  // Host gets a 400.
  auto target = parse_proxy_host(*host);
  if (!target) {
    co_await reply(client, 404,
                   fmt::format("Tervik service proxy.\nUse http://<service>.<machine>.localhost:{}/ (got Host: {})\n",
                               port, *host));
    co_return;
  }
  auto machine = resolve(target->machine);
  if (!machine) {
    co_await reply(client, 404, fmt::format("no machine named '{}' in the circle\n", target->machine));
    co_return;
  }

  TunnelPtr tunnel;
  // Carries the error out of the catch handler, where co_await is not allowed, so that the 502
  // reply can be awaited.
  std::optional<Error> failure;
  try {
    tunnel = co_await open_tunnel(*registry, *machine, target->service);
  } catch (const std::exception&) {
    failure = current_error();
  }
  if (failure) {
    co_await reply(client, 502, fmt::format("{}.{}: {}\n", target->service, target->machine, failure->text()));
    co_return;
  }

  // Replays the bytes read so far unchanged, including any part of the body that came with the
  // head, before the rest is spliced. The Host is examined only once, so later requests on this
  // connection go to the same service.
  co_await write_all(*tunnel,
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
  // Swapping with an empty string releases the buffer, which clear() would generally keep
  // allocated for as long as the splice lasts.
  std::string().swap(head);
  co_await splice_tunnel(std::move(client), std::move(tunnel));
}

// Logs the failure of one connection and frees its place.
void connection_ended(const std::shared_ptr<ProxyShared>& shared, std::exception_ptr e) {
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception&) {
      log_warn(LOG_TARGET, "proxy: {}", current_error().text());
    }
  }
  // This runs on the connection's executor, so the decrement is posted to the strand that owns the
  // count. The captured pointer keeps the state alive even if the accept loop has ended.
  asio::post(shared->strand, [shared] { --shared->active; });
}

// Answers a client past the cap with 503 and closes it.
boost::asio::awaitable<void> refuse_connection(tcp::socket client) {
  co_await reply(client, 503, "too many proxy connections\n");
}

// The references stay valid because run_service_proxy waits for this loop; what the spawned
// connections need is copied for them.
boost::asio::awaitable<void> accept_loop(tcp::acceptor& listener, const std::shared_ptr<ProxyShared>& shared,
                                         const std::shared_ptr<ServiceRegistry>& registry, const ProxyResolver& resolve,
                                         std::uint16_t port, const asio::any_io_executor& io) {
  auto retry_delay = PROXY_ACCEPT_RETRY_FIRST;
  unsigned failures = 0;  // accept failures since the last success
  while (true) {
    auto [ec, client] = co_await listener.async_accept(asio::make_strand(io), use_tuple);
    // A transient error is retried only while no cancellation is pending; otherwise it falls
    // through to the exit below.
    if (ec && transient_accept_error(ec) &&
        (co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
      // Out of descriptors (perhaps through another listener's clients) or
      // a connection reset in the backlog: it may pass, so wait and retry.
      if (++failures == 1) {
        log_warn(LOG_TARGET, "accepting a proxy connection failed: {}", error_from(ec).text());
      } else {
        log_debug(LOG_TARGET, "accepting a proxy connection failed again ({} times)", failures);
      }
      asio::steady_timer pause(shared->strand, retry_delay);
      co_await pause.async_wait(use_tuple);
      // Successive waits are the first delay, twice that, four times that and so on, up to the
      // maximum.
      retry_delay = std::min(retry_delay * 2, PROXY_ACCEPT_RETRY_MAX);
      continue;
    }
    if (ec) {
      // The listener belongs to the caller, so it is closed here to free the port before the error
      // ends the loop.
      error_code ignored;
      listener.close(ignored);
      throw error_from(ec);
    }
    if (failures > 0) {
      log_info(LOG_TARGET, "accepting proxy connections again after {} failures", failures);
      failures = 0;
      retry_delay = PROXY_ACCEPT_RETRY_FIRST;
    }
    auto ex = client.get_executor();
    // With a maximum of 2, the third client gets a 503 while two are held. Once 64 such replies
    // are in progress, the next client is closed without one.
    if (shared->active >= shared->limits.max_connections) {
      if (shared->refusing >= PROXY_REFUSALS_AT_ONCE) {
        error_code ignored;
        client.close(ignored);
        continue;
      }
      ++shared->refusing;
      log_debug(LOG_TARGET, "proxy connection refused: all {} places are taken", shared->limits.max_connections);
      // The count goes down whether or not the reply succeeded; its error is dropped because the
      // client was being turned away anyway.
      asio::co_spawn(ex, refuse_connection(std::move(client)),
                     [shared](std::exception_ptr) { asio::post(shared->strand, [shared] { --shared->refusing; }); });
      continue;
    }
    // Counted here and not in the new task, so the next accept already sees the place as taken.
    ++shared->active;
    asio::co_spawn(ex, proxy_connection(std::move(client), registry, resolve, port, shared->limits.head_timeout),
                   [shared](std::exception_ptr e) { connection_ended(shared, e); });
  }
}

}  // namespace

std::optional<std::string> find_host_header(std::string_view head) {
  // The views below point into this string, so it must outlive them; the result is copied out for
  // the same reason.
  std::string text = to_valid_utf8(head);
  std::string_view rest(text);
  bool first = true;
  while (!rest.empty()) {
    std::size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    // The empty line ends the head, so body bytes read along with it are not searched.
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The first Host header wins. "HOST: web.mini.localhost:8080" yields
    // "web.mini.localhost:8080"; an empty value is returned as an empty string, not as missing.
    if (ascii_iequal(trim_whitespace(line.substr(0, colon)), "host")) {
      return std::string(trim_whitespace(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

std::optional<ProxyTarget> parse_proxy_host(std::string_view host) {
  // Everything from the first colon on is dropped as the port; without a colon, find gives npos
  // and the whole name is kept.
  std::string name = to_lowercase(host.substr(0, host.find(':')));
  std::string_view rest(name);
  if (rest.ends_with(".localhost")) {
    rest.remove_suffix(std::string_view(".localhost").size());
  } else if (rest.ends_with(".tervik")) {
    rest.remove_suffix(std::string_view(".tervik").size());
  } else {
    return std::nullopt;
  }
  std::size_t dot = rest.find('.');
  // Both parts must be non-empty: "web.localhost" leaves "web" without a dot, and ".mini" or
  // "web." lack a part.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  // Split at the first dot, so a service name cannot contain one but a machine name can:
  // "web.mac.home.localhost" gives "web" and "mac.home".
  return ProxyTarget{std::string(rest.substr(0, dot)), std::string(rest.substr(dot + 1))};
}

std::string proxy_error_response(unsigned status, std::string_view body) {
  // The length is counted in bytes, as HTTP requires, and "connection: close" tells the client not
  // to send another request here.
  return fmt::format(
      "HTTP/1.1 {} {}\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}",
      status, reason_phrase(status), body.size(), body);
}

tcp::acceptor bind_service_proxy(asio::any_io_executor executor, std::uint16_t port) {
  tcp::acceptor listener(executor);
  tcp::endpoint where(asio::ip::address_v4::loopback(), port);
  error_code ec;
  listener.open(where.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(where, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  // The throw destroys the local acceptor, which closes whatever had been opened.
  if (ec) throw error_from(ec);
  return listener;
}

boost::asio::awaitable<void> run_service_proxy(tcp::acceptor& listener,
                                               const std::shared_ptr<ServiceRegistry>& registry,
                                               const ProxyResolver& resolve, std::uint16_t port,
                                               const ProxyLimits& limits) {
  // Connection strands are made from the listener's executor, so the executor it was bound with
  // decides where connections run.
  asio::any_io_executor io = listener.get_executor();
  auto shared = std::make_shared<ProxyShared>(asio::make_strand(io), limits);
  // Creating the coroutine does not start it; it begins when awaited, so the whole loop runs on
  // the shared strand.
  auto loop = accept_loop(listener, shared, registry, resolve, port, io);
  co_await run_on(shared->strand, loop);
}

boost::asio::awaitable<void> serve_service_proxy(std::shared_ptr<ServiceRegistry> registry, ProxyResolver resolve,
                                                 std::uint16_t port) {
  // Connections get strands of the runtime itself, not of this task's strand.
  tcp::acceptor listener = bind_service_proxy(Runtime::current().executor(), port);
  log_info(LOG_TARGET, "service proxy on http://<service>.<machine>.localhost:{}", port);
  co_await run_service_proxy(listener, registry, resolve, port);
}

}  // namespace tervik::tunnels
