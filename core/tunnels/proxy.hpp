// Service proxy: reaches any service of the circle by host name, without a
// forward, on 127.0.0.1:`proxy_port`.
//
// A request for http://web.studio.localhost:7780/ (or web.studio.tervik) is
// routed by its Host header to the service "web" on the machine labelled
// "studio": the proxy reads the first request head, opens a tunnel to the
// service, writes the head unchanged into it and from then on only copies
// bytes both ways, so keep-alive requests and upgraded protocols (WebSocket)
// pass through as they are.
//
//     ProxyResolver resolve = [d](std::string_view label) { ... };   // none: unknown
//     co_await serve_service_proxy(registry, resolve, 7780);       // returns only on failure
//
// The proxy answers its own errors in plain text and closes the connection:
// 400 without a Host header, 404 for a host name of another form or an
// unknown machine, 431 for a head over PROXY_HEAD_LIMIT, 502 when the tunnel
// cannot be opened. A client that does not complete its head within
// PROXY_HEAD_TIMEOUT is closed without a reply, and at most
// PROXY_CONNECTION_LIMIT connections are held at once: a client past them is
// answered 503 "too many proxy connections" at once. An accept that fails in
// a way that may pass (out of descriptors, a connection reset in the
// backlog) is retried after a pause, 100 ms at first and doubling up to 1 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/services/registry.hpp"
#include "core/util/machine_id.hpp"

namespace tervik::tunnels {

// Bytes read from a client at a time while its head is collected.
inline constexpr std::size_t PROXY_READ_CHUNK = 4096;  // bytes
// A head still incomplete beyond this many bytes is refused with 431.
inline constexpr std::size_t PROXY_HEAD_LIMIT = 32768;  // bytes
// How long a client may take to send its whole request head.
inline constexpr std::chrono::seconds PROXY_HEAD_TIMEOUT{10};
// Most client connections the proxy holds at once (far more than one user's
// browsers and tools open).
inline constexpr std::size_t PROXY_CONNECTION_LIMIT = 4096;
// Pauses of the accept loop after a failure that may pass: the first,
// doubled after each further failure up to the last.
inline constexpr std::chrono::milliseconds PROXY_ACCEPT_RETRY_FIRST{100};
inline constexpr std::chrono::milliseconds PROXY_ACCEPT_RETRY_MAX{1000};

// The limits of one proxy; the defaults are the constants above.
struct ProxyLimits {
  std::chrono::milliseconds head_timeout = PROXY_HEAD_TIMEOUT;
  std::size_t max_connections = PROXY_CONNECTION_LIMIT;
};

// Maps a machine label of a host name to a machine id; nothing when no
// machine has that label.
using ProxyResolver = std::function<std::optional<MachineId>(std::string_view label)>;

// The service and machine labels of a proxy host name.
struct ProxyTarget {
  std::string service;
  std::string machine;
  friend bool operator==(const ProxyTarget&, const ProxyTarget&) = default;
};

// The value of the first Host header of a request head (lines after the
// request line up to the empty line; names compared ignoring ASCII case,
// name and value trimmed), or nothing.
std::optional<std::string> find_host_header(std::string_view head);

// Splits a Host value of the form <service>.<machine>.localhost or
// <service>.<machine>.tervik (any case, port ignored); the machine label may
// hold dots. Nothing for any other form.
std::optional<ProxyTarget> parse_proxy_host(std::string_view host);

// One complete plain-text HTTP/1.1 reply with "connection: close".
std::string proxy_error_response(unsigned status, std::string_view body);

// Binds the proxy's listener on 127.0.0.1:`port` (0: a free port); throws the
// system error unchanged.
boost::asio::ip::tcp::acceptor bind_service_proxy(boost::asio::any_io_executor executor, std::uint16_t port);

// Accepts on `listener` and serves each connection in a task of its own until
// an accept fails for good (then it throws that failure, the listener
// closed) or the task is cancelled. `port` is the configured port, shown in the help text.
// Connections run on strands of the listener's executor, which should be the
// runtime's own rather than a strand.
boost::asio::awaitable<void> run_service_proxy(boost::asio::ip::tcp::acceptor& listener,
                                               const std::shared_ptr<services::ServiceRegistry>& registry,
                                               const ProxyResolver& resolve, std::uint16_t port,
                                               const ProxyLimits& limits = {});

// Binds 127.0.0.1:`port`, logs "service proxy on ..." and serves; returns
// only with a failure (the bind's or an accept's).
boost::asio::awaitable<void> serve_service_proxy(std::shared_ptr<services::ServiceRegistry> registry,
                                                 ProxyResolver resolve, std::uint16_t port);

}  // namespace tervik::tunnels
