// HTTP probe: whether a GET of a URL is answered with a 2xx status.
//
// The diagnostics ask whether a server is up. The probe sends one GET over
// HTTP or HTTPS (certificates checked against the system's trust store and
// the host name), follows redirects, and reports only whether the final reply
// had a status from 200 to 299. A URL that does not parse, a connection or
// TLS failure, a time-out and any other status all count as "no".
//
//     bool up = http_get_succeeds("https://rv.example/healthz", std::chrono::seconds(5));
//
// Blocking: it runs its own I/O loop; call it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervik::control {

// Redirects followed before the probe gives up.
inline constexpr int HTTP_PROBE_MAX_REDIRECTS = 10;
// Largest reply head the probe reads.
inline constexpr std::size_t HTTP_PROBE_HEADER_LIMIT = 64 * 1024;  // bytes

// The parts of an http or https URL that a request needs.
struct HttpTarget {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
};

// Splits an absolute http(s) URL; none for anything else.
std::optional<HttpTarget> parse_http_url(std::string_view url);

// Whether a GET of `url` ends, after redirects, with a 2xx reply; each
// request has the time limit `limit`.
bool http_get_succeeds(const std::string& url, std::chrono::milliseconds limit);

}  // namespace tervik::control
