// Connections from machines outside the circle, each with a fresh key, as
// a flood: the daemon refuses every one but writes only a few lines about
// them, the first at once.
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/net/node.hpp"
#include "core/util/runtime.hpp"
#include "tests/e2e/peer_fixture.hpp"

using tervik::net::RequestStatus;

namespace tervik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(RefusedLogE2E, StrangersWithFreshKeysWriteOnlyAFewLines) {
  e2e::TestNetwork net({"studio", "laptop"}, R"("gossip_interval_secs":1)");
  auto& studio = net[0];
  ASSERT_NO_FATAL_FAILURE(studio.start());
  const EndpointAddr where = net.address_of(0);

  constexpr int STRANGERS = 40;
  Runtime rt(2, 1);
  auto flood = [where]() -> boost::asio::awaitable<int> {
    int refused = 0;
    for (int i = 0; i < STRANGERS; ++i) {
      net::PeerBindOptions o;
      o.ip = "127.0.0.1";
      o.port = 0;
      o.dial_timeout = 5s;
      SecretKey key = SecretKey::generate();
      net::RelayChoice none;
      auto node = co_await net::PeerNode::bind(key, none, o);
      co_await node->set_peer_addr(where);
      net::Request status{RequestStatus{}};
      try {
        co_await node->peer_request(where.id, status);
      } catch (...) {
        ++refused;
      }
      co_await node->close();
    }
    co_return refused;
  };
  int refused = asio::co_spawn(rt.executor(), flood, asio::use_future).get();
  EXPECT_EQ(refused, STRANGERS);

  const std::string line = "refusing connection from non-member ";
  // The first is told at once.
  ASSERT_TRUE(e2e::eventually([&] { return studio.daemon->out().find(line) != std::string::npos; }));
  std::this_thread::sleep_for(1s);
  std::string out = studio.daemon->out();
  EXPECT_LE(count_of(out, line), 3u) << out;
}

}  // namespace
}  // namespace tervik
