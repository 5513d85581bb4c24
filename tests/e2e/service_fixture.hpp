// Helpers for the services end-to-end tests: long deterministic byte streams
// compared without holding them, a WebSocket echo service, and daemons with
// the service proxy switched on.
//
//     send_pattern(fd, 7, 100 << 20);            // 100 MiB of stream 7
//     EXPECT_TRUE(expect_pattern(fd, 7, 100 << 20));   // read to the end, compared
//     e2e::WsEchoService ws;                      // answers the upgrade, echoes messages
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>

#include "tests/e2e/peer_fixture.hpp"
#include "tests/tunnels/support.hpp"

namespace e2e {

using tervik::services::testing::connect_to;
using tervik::services::testing::limit_reads;
using tervik::services::testing::Listener;
using tervik::services::testing::read_to_end;
using tervik::services::testing::send_all;

// Fills `out` with bytes [pos, pos + out.size()) of stream `seed`.
inline void pattern_bytes(std::uint64_t seed, std::uint64_t pos, std::span<char> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t at = pos + i;
    std::uint64_t x = (at / 8) * 0x9E3779B97F4A7C15ull ^ seed * 0xBF58476D1CE4E5B9ull;
    x ^= x >> 31;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 29;
    out[i] = static_cast<char>(x >> (8 * (at % 8)));
  }
}

// Sends `size` bytes of stream `seed`.
inline void send_pattern(int fd, std::uint64_t seed, std::uint64_t size) {
  std::string chunk(256 * 1024, '\0');
  for (std::uint64_t pos = 0; pos < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - pos));
    pattern_bytes(seed, pos, std::span<char>(chunk.data(), n));
    send_all(fd, std::string_view(chunk.data(), n));
    pos += n;
  }
}

// Reads to the end of the stream; whether it was exactly `size` bytes of
// stream `seed`.
inline bool expect_pattern(int fd, std::uint64_t seed, std::uint64_t size) {
  std::string buf(256 * 1024, '\0'), want(256 * 1024, '\0');
  std::uint64_t pos = 0;
  bool same = true;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    pattern_bytes(seed, pos, std::span<char>(want.data(), static_cast<std::size_t>(n)));
    if (std::memcmp(buf.data(), want.data(), static_cast<std::size_t>(n)) != 0) same = false;
    pos += static_cast<std::uint64_t>(n);
  }
  return same && pos == size;
}

// A service for half-close checks: on each connection it reads stream
// `seed` to its end, then answers with `reply_size` bytes of stream `seed + 1`
// and finishes (or, `answer_first`, answers and finishes first, then reads);
// `ok()` counts the connections whose input was right.
class PatternService {
 public:
  PatternService(std::uint64_t seed, std::uint64_t expect_size, std::uint64_t reply_size, bool answer_first = false)
      : seed_(seed), expect_(expect_size), reply_(reply_size), answer_first_(answer_first), thread_([this] {
          loop();
        }) {}
  ~PatternService() {
    listener_.close();
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  int ok() const { return ok_.load(); }

 private:
  void loop() {
    for (;;) {
      int fd = listener_.accept();
      if (fd < 0) return;
      workers_.emplace_back([this, fd] {
        limit_reads(fd, 120s);
        try {
          if (answer_first_) {
            send_pattern(fd, seed_ + 1, reply_);
            ::shutdown(fd, SHUT_WR);
          }
          if (expect_pattern(fd, seed_, expect_)) ++ok_;
          if (!answer_first_) send_pattern(fd, seed_ + 1, reply_);
        } catch (const std::exception&) {
        }
        ::close(fd);
      });
    }
  }
  std::uint64_t seed_, expect_, reply_;
  bool answer_first_;
  Listener listener_;
  std::atomic<int> ok_{0};
  std::vector<std::thread> workers_;  // touched by the accept thread only, until the join
  std::thread thread_;
};

// A WebSocket service: answers the opening handshake and echoes every
// message back (unmasked) until a close frame or the end of the connection.
class WsEchoService {
 public:
  WsEchoService() : thread_([this] { loop(); }) {}
  ~WsEchoService() {
    listener_.close();
    thread_.join();
  }
  std::uint16_t port() const { return listener_.port(); }

  // The Sec-WebSocket-Accept value for `key`.
  static std::string accept_key(const std::string& key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    std::array<unsigned char, 64> out{};
    int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest.size()));
    return std::string(reinterpret_cast<char*>(out.data()), static_cast<std::size_t>(n));
  }

 private:
  void loop() {
    for (;;) {
      int fd = listener_.accept();
      if (fd < 0) return;
      limit_reads(fd, 30s);
      serve(fd);
      ::close(fd);
    }
  }

  static bool read_n(int fd, std::string& buf, std::size_t n) {
    char tmp[65536];
    while (buf.size() < n) {
      ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(got));
    }
    return true;
  }

  void serve(int fd) {
    std::string buf;
    char tmp[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    std::size_t end = buf.find("\r\n\r\n") + 4;
    std::string head = buf.substr(0, end);
    buf.erase(0, end);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("sec-websocket-key:");
    if (at == std::string::npos) return;
    std::size_t from = at + 18, to = head.find("\r\n", from);
    std::string key = head.substr(from, to - from);
    key.erase(0, key.find_first_not_of(' '));
    key.erase(key.find_last_not_of(' ') + 1);
    send_all(fd,
             "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
             "sec-websocket-accept: " +
                 accept_key(key) + "\r\n\r\n");
    for (;;) {
      if (!read_n(fd, buf, 2)) return;
      auto b0 = static_cast<std::uint8_t>(buf[0]), b1 = static_cast<std::uint8_t>(buf[1]);
      std::size_t pos = 2;
      std::uint64_t len = b1 & 0x7f;
      if (len == 126) {
        if (!read_n(fd, buf, 4)) return;
        len = (static_cast<std::uint8_t>(buf[2]) << 8) | static_cast<std::uint8_t>(buf[3]);
        pos = 4;
      } else if (len == 127) {
        if (!read_n(fd, buf, 10)) return;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(buf[2 + i]);
        pos = 10;
      }
      std::array<char, 4> mask{};
      bool masked = (b1 & 0x80) != 0;
      if (masked) {
        if (!read_n(fd, buf, pos + 4)) return;
        std::memcpy(mask.data(), buf.data() + pos, 4);
        pos += 4;
      }
      if (!read_n(fd, buf, pos + len)) return;
      std::string payload = buf.substr(pos, len);
      buf.erase(0, pos + len);
      if (masked) {
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
      }
      std::string frame(1, static_cast<char>(b0));
      if (payload.size() < 126) {
        frame.push_back(static_cast<char>(payload.size()));
      } else if (payload.size() < 65536) {
        frame.push_back(126);
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xff));
      } else {
        frame.push_back(127);
        for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
      }
      send_all(fd, frame + payload);
      if ((b0 & 0x0f) == 8) return;  // close
    }
  }

  Listener listener_;
  std::thread thread_;
};

// A daemon with the service proxy on a free port.
inline void enable_proxy(Home& home) { home.env["TERVIK_PROXY_PORT"] = std::to_string(free_port()); }
inline std::uint16_t proxy_port(Home& home) {
  return static_cast<std::uint16_t>(std::stoi(home.env.at("TERVIK_PROXY_PORT")));
}

}  // namespace e2e
