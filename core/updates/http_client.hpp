// The HTTP client of the self-update: fetches the feed and the downloads.
//
// One GET per call, over HTTPS (the server's certificate checked against the
// system's trust store and the host name) or, on loopback only, plain HTTP;
// redirects are followed while they lead to URLs that updates may use
// (`parse_http_url`). The reply's body is read piece by piece, so a large
// download is never held in memory:
//
//     UpdateHttpClient client = new_update_http_client();
//     auto reply = http_get(client, url);         // throws on a failure to send or a 4xx/5xx status
//     char buf[UPDATE_READ_CHUNK];
//     while (std::size_t n = reply->read_body(buf)) sink.write({buf, n});
//
// Time limits: connecting (name lookup, TCP and TLS set-up) must succeed
// within `connect_limit`; the whole request, from the start of connecting to
// the last byte of the body, within `total_limit`; and once connected, a
// server that sends nothing for `progress_limit` ends the request ("no data
// for 30 s") however much of the total is left. A reply whose connection
// closes before its body is whole fails with "the connection closed before
// the whole body arrived". Blocking: each call runs its own I/O loop on the
// calling thread; use it on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tervik::updates {

// Connection set-up limit of the update client.
inline constexpr std::chrono::seconds UPDATE_CONNECT_LIMIT{8};
// Limit of one whole request, body included.
inline constexpr std::chrono::seconds UPDATE_REQUEST_LIMIT{1800};
// Longest wait for the next bytes of a request (its head or body) once
// connected.
inline constexpr std::chrono::seconds UPDATE_PROGRESS_LIMIT{30};
// Redirects followed before a request fails.
inline constexpr int UPDATE_MAX_REDIRECTS = 10;
// Largest reply head read.
inline constexpr std::size_t UPDATE_HEADER_LIMIT = 64 * 1024;  // bytes
// A good size for the buffer handed to `read_body`.
inline constexpr std::size_t UPDATE_READ_CHUNK = 256 * 1024;  // bytes

// The settings of the update client.
struct UpdateHttpClient {
  std::string user_agent;  // "tervik/<version>"
  std::chrono::milliseconds connect_limit = UPDATE_CONNECT_LIMIT;
  std::chrono::milliseconds total_limit = UPDATE_REQUEST_LIMIT;
  std::chrono::milliseconds progress_limit = UPDATE_PROGRESS_LIMIT;
};

// The client with the update's settings: user agent "tervik/" and the
// program's version, the limits above.
UpdateHttpClient new_update_http_client();

// An answered request whose body is still to be read.
class HttpReply {
 public:
  virtual ~HttpReply() = default;
  // The status code (below 400).
  virtual unsigned status() const = 0;
  // The declared body length, when the reply gives one.
  virtual std::optional<std::uint64_t> content_length() const = 0;
  // Reads the next piece of the body into `buffer`: its length, 0 at the end
  // of the body. Throws on a broken connection, a malformed body or when
  // the request runs out of time.
  virtual std::size_t read_body(std::span<char> buffer) = 0;
};

// Sends GET `url` and reads the reply's head, following redirects. Throws
// when the URL is not allowed, the request cannot be sent or answered in
// time, or the final status is 400 to 599 ("HTTP status 404 Not Found").
std::unique_ptr<HttpReply> http_get(const UpdateHttpClient& client, const std::string& url);

}  // namespace tervik::updates
