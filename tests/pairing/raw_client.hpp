// A raw WebSocket client of the mailbox server, for what hostile clients do:
// it connects from a loopback address of its choosing (127.0.0.2 stands for
// another client than 127.0.0.1), sends the upgrade, and then writes or
// reads only when told to, never answering a ping.
//
//     RawMailboxClient guest(port, "/v1/mailbox/1234?side=guest", "127.0.0.2");
//     guest.status();                 // 101, or the refusal's status (0: none)
//     guest.send_text(std::string(1000, 'a'));
//     guest.ended(5s);                // whether the server closed it meanwhile
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace tervik::pairing::testing {

class RawMailboxClient {
 public:
  // Connects to 127.0.0.1:`port` from `source` and asks for `path` (with an
  // upgrade unless `upgrade` is false). `receive_buffer` > 0 shrinks the
  // socket's receive buffer first, so that little hides in the kernel.
  RawMailboxClient(std::uint16_t port, const std::string& path, const char* source = "127.0.0.1",
                   int receive_buffer = 0, bool upgrade = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close_now();
      return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close_now();
      return;
    }
    set_timeouts(std::chrono::seconds(5));
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (upgrade) {
      req +=
          "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n";
    }
    req += "\r\n";
    if (!write_all(req)) {
      close_now();
      return;
    }
    // The answer's head, byte by byte so that nothing after it is taken.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n <= 0) break;
      head.push_back(c);
    }
    if (head.starts_with("HTTP/1.1 ") && head.size() >= 12) status_ = std::stoi(head.substr(9, 3));
    head_ = head;
  }
  ~RawMailboxClient() { close_now(); }
  RawMailboxClient(const RawMailboxClient&) = delete;
  RawMailboxClient& operator=(const RawMailboxClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int status() const { return status_; }
  const std::string& head() const { return head_; }

  // One masked text frame (the mask of zeros leaves the payload as it is).
  // False once a write fails or stays stuck for 5 s.
  bool send_text(const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x81));
    std::size_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
    }
    f.append(4, '\0');
    f += payload;
    return write_all(f);
  }

  // Reads and drops what comes until the server ends the connection (true)
  // or `limit` passes (false).
  bool ended(std::chrono::milliseconds limit) {
    if (fd_ < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    set_timeouts(std::chrono::milliseconds(100));
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    }
    return false;
  }

  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void set_timeouts(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  bool write_all(const std::string& data) {
    if (fd_ < 0) return false;
    std::size_t at = 0;
    while (at < data.size()) {
      ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  int status_ = 0;
  std::string head_;
};

}  // namespace tervik::pairing::testing
