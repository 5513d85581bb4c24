// Test helpers for the mailbox: an in-process mailbox server on its own
// runtime, the failure text of any exception, and a scripted WebSocket
// server that writes raw frames. Coroutines run to their end with
// tests/support/run.hpp.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/pairing/mailbox_server.hpp"
#include "core/util/runtime.hpp"
#include "tests/support/run.hpp"

namespace tervik::pairing::testing {

namespace asio = boost::asio;
using tervik::testing::run_to_end;

// The failure text of `f`, or "(no failure)".
template <class F>
std::string failure_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// A mailbox server on 127.0.0.1 serving until the fixture ends.
class TestMailbox {
 public:
  explicit TestMailbox(MailboxServerLimits limits = {}) : rt_(2, 2), server_(rt_.executor(), limits) {
    port_ = server_.listen("127.0.0.1", 0);
    done_ = asio::co_spawn(rt_.io(), server_.serve(), asio::use_future);
  }
  ~TestMailbox() {
    server_.stop();
    if (done_.valid()) done_.wait();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  MailboxServer& server() { return server_; }

 private:
  Runtime rt_;
  MailboxServer server_;
  std::uint16_t port_ = 0;
  std::future<void> done_;
};

// One raw server frame (unmasked): FIN and `opcode`, then the payload.
inline std::string frame(unsigned char opcode, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else {
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  return f + payload;
}
inline std::string text_frame(const std::string& s) { return frame(0x1, s); }
inline std::string binary_frame(const std::string& s) { return frame(0x2, s); }
inline std::string ping_frame() { return frame(0x9, "p"); }
inline std::string close_frame(const std::string& reason) {
  if (reason.empty()) return frame(0x8, "");
  std::string payload{'\x03', '\xe8'};  // 1000
  return frame(0x8, payload + reason);
}

// A WebSocket server for one connection at a time that answers the upgrade
// and then plays `script`: each step writes bytes after a pause; at its end
// the connection is closed (or held open when `hold` is set).
class ScriptedMailbox {
 public:
  struct Step {
    std::chrono::milliseconds pause{0};
    std::string bytes;
  };

  ScriptedMailbox(std::vector<Step> script, bool hold = false) : script_(std::move(script)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedMailbox() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // What the client sent after its upgrade request, once it hung up.
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::uint16_t port = 0;

 private:
  static std::string accept_key(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), n);
  }

  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::string key;
      auto k = req.find("Sec-WebSocket-Key: ");
      if (k != std::string::npos) key = req.substr(k + 19, req.find("\r\n", k) - k - 19);
      std::string reply =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          accept_key(key) + "\r\n\r\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      for (const auto& step : script_) {
        std::this_thread::sleep_for(step.pause);
        ::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
      }
      if (hold_) {
        held_.push_back(c);
        continue;
      }
      ::shutdown(c, SHUT_WR);
      std::string rest;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) rest.append(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        received_ += rest;
      }
      ::close(c);
    }
  }

  std::vector<Step> script_;
  bool hold_;
  int fd_ = -1;
  std::vector<int> held_;
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};

}  // namespace tervik::pairing::testing
