// Tunnels over the peer network: a member's tcp requests to a real daemon,
// with the owner's visibility check on every request, its refusals, and the
// bytes of both directions through the stream.
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/tunnels/tunnel.hpp"
#include "tests/daemon/peer_fixture.hpp"
#include "tests/tunnels/support.hpp"

using tervik::net::PeerStatus;
using tervik::net::RequestStatus;

using tervik::services::ExposeRequest;
using tervik::services::ServiceInfo;

namespace tervik::daemon {
namespace {

namespace asio = boost::asio;
using services::testing::EchoService;
using services::testing::Listener;

class PeerTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    circle_.emplace(e2e::make_circle_in({{"studio", t_.data}, {"laptop", t_.root / "laptop"}}));
    std::uint16_t closed;
    {
      Listener gone;
      closed = gone.port();
    }
    std::string other(64, 'a');
    std::ofstream(t_.data / "services.json") << fmt::format(
        R"([{{"name":"web","host":"127.0.0.1","port":{},"visibility":{{"type":"circle"}},"provider":"manual"}},)"
        R"({{"name":"db","host":"127.0.0.1","port":{},"visibility":{{"type":"machines","ids":["{}"]}},"provider":"manual"}},)"
        R"({{"name":"down","host":"127.0.0.1","port":{},"visibility":{{"type":"circle"}},"provider":"manual"}},)"
        R"({{"name":"named","host":"example.com","port":80,"visibility":{{"type":"circle"}},"provider":"manual"}}])",
        echo_.port(), echo_.port(), other, closed);
    closed_port_ = closed;
    d_ = t_.start({{"TERVIK_NAME", "studio"}});
    laptop_ = t_.peer(t_.root / "laptop");
    // What laptop's own daemon would hold: a registry whose node is laptop's.
    laptop_registry_ = std::make_shared<services::ServiceRegistry>(t_.root / "laptop" / "services.json",
                                                                   std::vector<ServiceInfo>{}, laptop_->id(), laptop_);
  }

  std::string open_error(const std::string& service) {
    return t_.run([&]() -> boost::asio::awaitable<std::string> {
      try {
        (void)co_await tunnels::open_tunnel(*laptop_registry_, d_->id(), service);
      } catch (const Error& e) {
        co_return e.text();
      }
      co_return "(opened)";
    });
  }

  // Sends `data` through a forward-like splice: a local client connection
  // spliced with a tunnel to `service` on studio.
  std::string through(const std::string& service, const std::string& data) {
    Listener front;
    int client = services::testing::connect_to(front.port());
    asio::ip::tcp::socket local(t_.rt.executor());
    local.assign(asio::ip::tcp::v4(), front.accept());
    auto splice = [&]() -> boost::asio::awaitable<tunnels::SpliceCounts> {
      auto tunnel = co_await tunnels::open_tunnel(*laptop_registry_, d_->id(), service);
      co_return co_await tunnels::splice_tunnel(std::move(local), std::move(tunnel));
    };
    auto counts = asio::co_spawn(t_.rt.executor(), splice, asio::use_future);
    services::testing::limit_reads(client);
    services::testing::send_all(client, data);
    ::shutdown(client, SHUT_WR);
    std::string reply = services::testing::read_to_end(client);
    ::close(client);
    auto n = counts.get();
    EXPECT_EQ(n.up, data.size());
    EXPECT_EQ(n.down, reply.size());
    return reply;
  }

  EchoService echo_;
  PeerDaemon t_;
  std::optional<e2e::TestCircle> circle_;
  std::shared_ptr<Daemon> d_;
  std::shared_ptr<net::PeerNode> laptop_;
  std::shared_ptr<services::ServiceRegistry> laptop_registry_;
  std::uint16_t closed_port_ = 0;
};

TEST_F(PeerTunnel, CarriesBothDirectionsToAVisibleService) {
  std::string data = services::testing::random_bytes(4 * 1024 * 1024 + 3, 9);
  EXPECT_TRUE(through("web", data) == data);
  EXPECT_EQ(through("web", ""), "");
  EXPECT_EQ(echo_.accepted(), 2);
}

TEST_F(PeerTunnel, TheOwnerRefusesWhatTheCallerMayNotUse) {
  EXPECT_EQ(open_error("db"), "no service 'db' available to you");
  EXPECT_EQ(open_error("nothing"), "no service 'nothing' available to you");
  EXPECT_EQ(open_error("down"), "service 'down' is not reachable: Connection refused (os error 111)");
  EXPECT_EQ(open_error("named"), "invalid socket address syntax");
  EXPECT_EQ(echo_.accepted(), 0);

  // Visibility is looked at on every request: once laptop is listed, db opens;
  // once it is not, db is refused again.
  ExposeRequest r;
  r.name = "db";
  r.port = echo_.port();
  r.allow = {"laptop"};
  d_->services->register_service(r, [&](std::string_view) { return laptop_->id(); });
  EXPECT_EQ(open_error("db"), "(opened)");
  r.allow = {"studio"};
  d_->services->register_service(r, [&](std::string_view) { return d_->id(); });
  EXPECT_EQ(open_error("db"), "no service 'db' available to you");
}

TEST_F(PeerTunnel, TheStatusReplyListsOnlyVisibleServices) {
  net::Response reply = t_.ask(*laptop_, d_->id(), net::Request{RequestStatus{}});
  auto* status = std::get_if<PeerStatus>(&reply);
  ASSERT_TRUE(status);
  std::vector<std::string> names;
  for (const auto& s : status->services) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"down", "named", "web"}));
}

TEST_F(PeerTunnel, AReplyOfAnotherKindFailsTheTunnel) {
  // Studio asks laptop, which answers a tcp request with a status.
  PeerStatus status;
  status.name = "laptop";
  net::Response answer{status};
  t_.serve(laptop_, [answer](const net::Request&) -> std::optional<net::Response> { return answer; });
  std::string text = t_.run([&]() -> boost::asio::awaitable<std::string> {
    try {
      (void)co_await tunnels::open_tunnel(*d_->services, laptop_->id(), "web");
    } catch (const Error& e) {
      co_return e.text();
    }
    co_return "(opened)";
  });
  EXPECT_THAT(text, ::testing::StartsWith("unexpected response Status("));
}

}  // namespace
}  // namespace tervik::daemon
