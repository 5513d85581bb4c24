// Thousands of tunnels between two machines: one forward holds a thousand
// connections open at once, every one of them echoes, and the requests that
// share the machines' connection (status polls, a workshop sync, the status
// command) do not wait behind them, nor does a poll cut them.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/control/status_view.hpp"
#include "core/services/views.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/peer_fixture.hpp"
#include "tests/tunnels/support.hpp"

using tervik::services::ForwardView;

namespace tervik {
namespace {

using namespace std::chrono_literals;

constexpr int CONNECTIONS = 1000;

// Echoes whatever each connection sends, as it arrives; one thread polls
// every connection.
class LineEcho {
 public:
  LineEcho() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::fcntl(listener_, F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
  }
  ~LineEcho() {
    stop_ = true;
    thread_.join();
    for (int fd : clients_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void loop() {
    char buf[4096];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int fd : clients_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          clients_.push_back(fd);
          ++accepted_;
        }
      }
      std::vector<int> gone;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          gone.push_back(fds[i].fd);
          continue;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(fds[i].fd, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) break;
          off += w;
        }
      }
      for (int fd : gone) {
        ::close(fd);
        std::erase(clients_, fd);
      }
    }
  }

  int listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

// Sends one line on every connection, then waits (at most `limit`) until
// each has its own line back; how many did.
int echo_round(const std::vector<int>& fds, int round, std::chrono::seconds limit) {
  std::map<int, std::string> want, got;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    want[fds[i]] = "line " + std::to_string(round) + "." + std::to_string(i) + "\n";
    services::testing::send_all(fds[i], want[fds[i]]);
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  int done = 0;
  std::vector<int> waiting = fds;
  while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> p;
    for (int fd : waiting) p.push_back({fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    std::vector<int> still;
    for (auto& q : p) {
      if (q.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[256];
        ssize_t n = ::recv(q.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) continue;  // closed: it never echoes again
        got[q.fd].append(buf, static_cast<std::size_t>(n));
      }
      if (got[q.fd] == want[q.fd]) {
        ++done;
      } else if (got[q.fd].size() < want[q.fd].size()) {
        still.push_back(q.fd);
      }
    }
    waiting = std::move(still);
  }
  return done;
}

// How long one command takes; it must succeed.
std::chrono::milliseconds timed(e2e::TestDaemon& d, const std::vector<std::string>& args) {
  auto start = std::chrono::steady_clock::now();
  auto r = d.home.run(args, 60s);
  EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(ManyTunnelsE2E, AThousandHeldConnectionsThroughOneForwardAllEchoWhileRequestsStayFast) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 8 * CONNECTIONS) GTEST_SKIP() << "needs a descriptor limit of " << 8 * CONNECTIONS;
  // The daemons inherit it: each holds two sockets per tunnel.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  e2e::TestNetwork net({"owner", "user"}, R"("gossip_interval_secs":1)");
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  auto& owner = net[0];
  auto& user = net[1];
  ASSERT_TRUE(e2e::eventually([&] { return user.sees_online(net.circle.ids[0]); }, 30s));
  LineEcho echo;
  ASSERT_EQ(owner.home.run({"expose", "echo", std::to_string(echo.port()), "--to", "user"}).status, 0);
  std::optional<ForwardView> forward;
  ASSERT_TRUE(e2e::eventually([&] {
    auto r = user.home.run({"--json", "forward", "echo.owner"});
    if (r.status == 0) forward = json::from_json<ForwardView>(r.out);
    return forward.has_value();
  }));

  std::vector<int> fds;
  for (int i = 0; i < CONNECTIONS; ++i) {
    int fd = services::testing::connect_to(forward->local_port);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  EXPECT_EQ(echo_round(fds, 1, 90s), CONNECTIONS);
  EXPECT_EQ(echo.accepted(), CONNECTIONS);

  // With every tunnel open, the requests between the machines do not wait.
  EXPECT_LT(timed(user, {"workshop", "sync"}), 5s);
  EXPECT_LT(timed(user, {"status"}), 5s);
  EXPECT_LT(timed(owner, {"workshop", "sync"}), 5s);

  // Gossip keeps polling meanwhile; no poll gives the connection up.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(echo_round(fds, 2, 60s), CONNECTIONS);
  EXPECT_TRUE(user.sees_online(net.circle.ids[0])) << user.home.run({"status"}).out;
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace tervik
