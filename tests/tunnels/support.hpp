// Test helpers for the services tests: blocking loopback sockets for the ends
// of a tunnel (driven from plain threads) and random payloads, beside the
// shared polling and running a coroutine to its end (tests/support).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>
#include <cstdint>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/util/error.hpp"
#include "core/util/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/run.hpp"

namespace tervik::services::testing {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 and a free port; closed when it goes.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) {
      throw system_error(errno);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // Waits for the next connection; -1 once closed.
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  void close() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A socket listening on 127.0.0.1:`port`, or -1 when that port is taken.
inline int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A blocking connection to 127.0.0.1:`port`; -1 when refused.
inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sets a receive time-out so that a stuck test fails instead of hanging.
inline void limit_reads(int fd, std::chrono::seconds limit = 60s) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw system_error(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything until the end of the stream (or a read error or time-out).
inline std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Exactly `size` bytes, or fewer when the stream ends first.
inline std::string read_exactly(int fd, std::size_t size) {
  std::string out;
  char buf[65536];
  while (out.size() < size) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// A service that answers every connection with what it received, once the
// client has finished sending, then closes it.
class EchoService {
 public:
  EchoService() : thread_([this] { loop(); }) {}
  ~EchoService() {
    listener_.close();
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return listener_.port(); }
  int accepted() const { return accepted_.load(); }

 private:
  void loop() {
    for (;;) {
      int fd = listener_.accept();
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([fd] {
        limit_reads(fd);
        std::string got = read_to_end(fd);
        try {
          send_all(fd, got);
        } catch (const Error&) {
        }
        ::close(fd);
      });
    }
  }

  Listener listener_;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Sends `data` to 127.0.0.1:`port`, half-closes and reads the reply to its end.
inline std::string round_trip(std::uint16_t port, std::string_view data) {
  int fd = connect_to(port);
  if (fd < 0) return "(refused)";
  limit_reads(fd);
  send_all(fd, data);
  ::shutdown(fd, SHUT_WR);
  std::string reply = read_to_end(fd);
  ::close(fd);
  return reply;
}

// Polling and running a coroutine to its end come from tests/support.
using tervik::testing::eventually;
using tervik::testing::run_to_end;

}  // namespace tervik::services::testing
