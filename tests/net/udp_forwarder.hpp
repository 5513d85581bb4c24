// A UDP forwarder on loopback for tests: datagrams to its front port go to
// a target port and the target's answers come back. Pointing it at another
// target stands for a machine that died and came back at the same address
// (say, an endpoint with the same key that knows none of the old
// connections); the old target's datagrams are dropped from then on.
//
//     UdpForwarder fwd(b_port);
//     a dials 127.0.0.1:fwd.port() ...
//     fwd.retarget(b2_port);
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tervik::testing {

class UdpForwarder {
 public:
  explicit UdpForwarder(std::uint16_t target) : target_(target) {
    front_ = open_socket();
    back_ = open_socket();
    thread_ = std::thread([this] { loop(); });
  }
  ~UdpForwarder() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  // The port to send to.
  std::uint16_t port() const { return port_of(front_); }
  void retarget(std::uint16_t target) { target_ = target; }

 private:
  static int open_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void loop() {
    std::uint8_t buf[65536];
    sockaddr_in client{};
    bool have_client = false;
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          client = from;
          have_client = true;
          sockaddr_in to = loopback(target_.load());
          ::sendto(back_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
      }
      if (fds[1].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(back_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0 && have_client && ntohs(from.sin_port) == target_.load()) {
          ::sendto(front_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
        }
      }
    }
  }

  std::atomic<std::uint16_t> target_;
  std::atomic<bool> stop_{false};
  int front_ = -1, back_ = -1;
  std::thread thread_;
};

}  // namespace tervik::testing
