// A small blocking WebSocket client for tests and benchmarks: the opening
// handshake, masked client frames and unmasked server frames, over one
// loopback TCP connection. No fragmentation is sent; fragmented messages
// are joined on reading.
//
//     e2e::WsClient ws(port, "/v1/agents/me/0badf00d/attach?cols=80&rows=24", token);
//     if (ws.status() != 101) ...              // ws.reply() holds the refusal
//     ws.send_binary(std::string("\x01ls\r", 4));
//     auto frame = ws.read(2s);                // opcode and payload, or nothing
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace e2e {

class WsClient {
 public:
  enum Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
  struct Frame {
    std::uint8_t opcode = 0;
    std::string payload;
  };

  // Connects and sends the handshake; `token` goes into the authorization
  // header unless empty. `extra_headers` are added as they stand ("name:
  // value\r\n" each); `host` is the Host header's value.
  WsClient(std::uint16_t port, const std::string& target, const std::string& token,
           const std::string& extra_headers = "", const std::string& host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req = "GET " + target + " HTTP/1.1\r\nhost: " + host +
                      "\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                      "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n";
    if (!token.empty()) req += "authorization: Bearer " + token + "\r\n";
    req += extra_headers + "\r\n";
    write_all(req);
    // The reply head, then (for a refusal) whatever body follows.
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(std::chrono::seconds(10))) break;
    }
    auto end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    reply_ = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    if (reply_.size() > 12) status_ = std::atoi(reply_.c_str() + 9);
    if (status_ != 101) {
      while (fill(std::chrono::milliseconds(500))) {
      }
      reply_ += buffer_;
      buffer_.clear();
    }
  }
  ~WsClient() { drop(); }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  int status() const { return status_; }
  // The HTTP reply: head and, for a refusal, its body.
  const std::string& reply() const { return reply_; }
  std::string reply_body() const {
    auto end = reply_.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply_.substr(end + 4);
  }

  // One frame; `fin` false leaves the message open for Continuation frames.
  void send_frame(std::uint8_t opcode, const std::string& payload, bool fin = true) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
    std::size_t n = payload.size();
    if (n < 126) {
      out.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      out.push_back(static_cast<char>(0x80 | 126));
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xff));
    } else {
      out.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    std::uint32_t mask = rng_();
    char key[4];
    std::memcpy(key, &mask, 4);
    out.append(key, 4);
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    write_all(out);
  }
  void send_binary(const std::string& payload) { send_frame(Binary, payload); }
  void send_text(const std::string& payload) { send_frame(Text, payload); }
  void send_close() { send_frame(Close, ""); }

  // The next whole message or control frame, waiting up to `limit`; nothing
  // when the limit passes or the connection ends (then `ended()`).
  std::optional<Frame> read(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Frame message;
    bool in_message = false;
    for (;;) {
      std::optional<std::pair<Frame, bool>> f = parse_frame();
      if (!f) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(left)) return std::nullopt;
        continue;
      }
      auto& [frame, fin] = *f;
      if (frame.opcode >= Close) return frame;  // control frames stand alone
      if (frame.opcode != Continuation) {
        message.opcode = frame.opcode;
        in_message = true;
        frames_ = 0;
      }
      if (in_message) {
        message.payload += frame.payload;
        ++frames_;
      }
      if (fin && in_message) return message;
    }
  }

  bool ended() const { return ended_; }

  // The frames that the last whole message read came in.
  int frames_of_last_message() const { return frames_; }

  // Closes the socket without a close frame.
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends bytes as they stand; throws when the connection is gone.
  void write_all(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<std::size_t>(n);
    }
  }

 private:
  // Reads more bytes, waiting up to `limit`; false on timeout or end.
  bool fill(std::chrono::milliseconds limit) {
    if (fd_ < 0 || ended_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // One frame from the buffer, with its FIN bit; nothing when incomplete.
  std::optional<std::pair<Frame, bool>> parse_frame() {
    if (buffer_.size() < 2) return std::nullopt;
    auto b0 = static_cast<std::uint8_t>(buffer_[0]);
    auto b1 = static_cast<std::uint8_t>(buffer_[1]);
    std::size_t pos = 2;
    std::uint64_t len = b1 & 0x7f;
    if (len == 126) {
      if (buffer_.size() < 4) return std::nullopt;
      len = (static_cast<std::uint8_t>(buffer_[2]) << 8) | static_cast<std::uint8_t>(buffer_[3]);
      pos = 4;
    } else if (len == 127) {
      if (buffer_.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(buffer_[2 + i]);
      pos = 10;
    }
    if (b1 & 0x80) pos += 4;  // servers do not mask, but skip a key if present
    if (buffer_.size() < pos + len) return std::nullopt;
    Frame f;
    f.opcode = b0 & 0x0f;
    f.payload = buffer_.substr(pos, len);
    buffer_.erase(0, pos + len);
    return std::make_pair(std::move(f), (b0 & 0x80) != 0);
  }

  int fd_ = -1;
  int status_ = 0;
  bool ended_ = false;
  int frames_ = 0;  // of the message being read, or the last one
  std::string reply_;
  std::string buffer_;
  std::mt19937 rng_{std::random_device{}()};
};

// What a viewer reads on a session's attach WebSocket within `limit`: the
// Output payloads joined, up to the Exit (whose payload goes to `exit`), the
// connection's end, or, when `until` is given, the output holding it.
inline std::string collect_output(WsClient& ws, std::optional<std::string>& exit,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10),
                                  const std::string& until = {}) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && (until.empty() || out.find(until) == std::string::npos)) {
    auto f = ws.read(std::chrono::milliseconds(100));
    if (!f) {
      if (ws.ended()) break;
      continue;
    }
    if (f->opcode != WsClient::Binary || f->payload.empty()) continue;
    if (f->payload[0] == 1) out += f->payload.substr(1);
    if (f->payload[0] == 2) {
      exit = f->payload.substr(1);
      break;
    }
  }
  return out;
}

}  // namespace e2e
