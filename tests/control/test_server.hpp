// Test helpers: a control server on 127.0.0.1 port 0 driven by its own
// runtime, and a raw HTTP/1.1 exchange over a plain socket so that tests see
// the bytes the server writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/control/server.hpp"
#include "core/util/error.hpp"
#include "core/util/runtime.hpp"

namespace tervik::control::testing {

inline const std::string TEST_TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";

// A server serving `router` until the fixture ends.
class TestServer {
 public:
  explicit TestServer(Router router, std::string token = TEST_TOKEN, ServerLimits limits = {})
      : rt_(2, 2), server_(rt_.executor(), std::move(router), std::move(token), limits) {
    port_ = server_.bind(0);
    done_ = asio::co_spawn(rt_.io(), server_.serve(), asio::use_future);
  }
  ~TestServer() {
    server_.stop();
    if (done_.valid()) done_.wait();
  }
  std::uint16_t port() const { return port_; }
  Runtime& runtime() { return rt_; }
  ControlServer& server() { return server_; }
  std::future<void>& done() { return done_; }

 private:
  Runtime rt_;
  ControlServer server_;
  std::uint16_t port_ = 0;
  std::future<void> done_;
};

// A connected loopback socket.
inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw system_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    throw system_error(e);
  }
  return fd;
}

// A loopback port that refuses connections: bound by a socket that never
// listens, so no other process can take it while the test runs. Close the
// descriptor at the end.
struct RefusingPort {
  int fd = -1;
  std::uint16_t port = 0;
  RefusingPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw system_error(errno);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
};

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw system_error(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes.
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads until the peer closes (end of stream or reset) or `limit` passes;
// true when it closed. What arrived meanwhile is appended to `got`.
inline bool closed_within(int fd, std::chrono::milliseconds limit, std::string* got = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (got) got->append(buf, static_cast<std::size_t>(n));
  }
}

struct RawReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names lowercased
  std::string body;
};

inline RawReply parse_reply(const std::string& raw) {
  RawReply r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    auto eol = raw.find("\r\n", pos);
    auto line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Sends one raw request, ends the sending side, and reads the whole reply.
inline RawReply exchange(std::uint16_t port, std::string_view request) {
  int fd = connect_loopback(port);
  try {
    send_all(fd, request);
  } catch (const Error&) {
    // The server may answer and close before it has read everything.
  }
  ::shutdown(fd, SHUT_WR);  // nothing more: the server closes after its reply
  auto raw = read_all(fd);
  ::close(fd);
  return parse_reply(raw);
}

// A request with the given method, target, extra header lines ("name: value\r\n"
// each) and body; the connection closes after the reply.
inline std::string raw_request(std::string_view method, std::string_view target, std::string_view headers = "",
                               std::string_view body = "") {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n{}", method, target, headers);
  if (!body.empty() || method == "POST" || method == "PATCH") r += fmt::format("content-length: {}\r\n", body.size());
  r += "\r\n";
  r += body;
  return r;
}

inline std::string bearer(std::string_view token = TEST_TOKEN) {
  return fmt::format("authorization: Bearer {}\r\n", token);
}

}  // namespace tervik::control::testing
