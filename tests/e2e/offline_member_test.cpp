// A member whose daemon is down, as the others see it once gossip shows it
// offline: requests, the host-name proxy and forwards to it fail at once
// and name it, instead of waiting for dials bound to fail.
#include <csignal>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/control/status_view.hpp"
#include "core/services/views.hpp"
#include "core/util/json.hpp"
#include "tests/e2e/peer_fixture.hpp"
#include "tests/e2e/service_fixture.hpp"

using tervik::config::MachineView;

using tervik::control::StatusView;

using tervik::services::ForwardView;

namespace tervik {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

std::optional<MachineView> member_of(e2e::TestDaemon& d, const MachineId& id) {
  auto r = d.home.run({"--json", "status"});
  if (r.status != 0) return std::nullopt;
  auto v = json::from_json<StatusView>(r.out);
  if (!v.circle) return std::nullopt;
  for (const auto& m : v.circle->members) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

// A GET through the host-name proxy on `port` for `host`; the whole reply.
std::string proxy_get(std::uint16_t port, const std::string& host) {
  int fd = e2e::connect_to(port);
  if (fd < 0) return "(refused)";
  services::testing::limit_reads(fd, 60s);
  std::string req = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  services::testing::send_all(fd, req);
  std::string reply = services::testing::read_to_end(fd);
  ::close(fd);
  return reply;
}

TEST(OfflineMemberE2E, RequestsProxyAndForwardsFailAtOnceNamingIt) {
  e2e::TestNetwork net({"studio", "laptop"}, R"("gossip_interval_secs":1)");
  auto& studio = net[0];
  e2e::enable_proxy(studio.home);
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  const MachineId laptop = net.circle.ids[1];
  ASSERT_TRUE(e2e::eventually([&] {
    auto m = member_of(studio, laptop);
    return m && m->online;
  }));
  services::testing::EchoService echo;
  ASSERT_EQ(net[1].home.run({"expose", "web", std::to_string(echo.port())}).status, 0);
  auto forwarded = studio.home.run({"--json", "forward", "web.laptop"});
  ASSERT_EQ(forwarded.status, 0) << forwarded.err;
  auto f = json::from_json<ForwardView>(forwarded.out);
  ASSERT_EQ(services::testing::round_trip(f.local_port, "before"), "before");

  net[1].daemon->signal(SIGKILL);
  net[1].daemon->wait();
  net[1].daemon.reset();
  ASSERT_TRUE(e2e::eventually(
      [&] {
        auto m = member_of(studio, laptop);
        return m && !m->online;
      },
      120s));

  const std::string offline = R"(laptop is offline \(last seen [0-9]+ (s|min) ago\))";
  // Well under one dial of 12 s, let alone two queued behind gossip's.
  const auto fast = 6s;

  auto started = Clock::now();
  auto stopped = studio.home.run({"agent", "stop", "laptop/0123abcd"});
  EXPECT_LT(Clock::now() - started, fast);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_THAT(stopped.err, ::testing::MatchesRegex("error: " + offline + "\n"));

  started = Clock::now();
  std::string reply = proxy_get(e2e::proxy_port(studio.home), "web.laptop.localhost");
  EXPECT_LT(Clock::now() - started, fast);
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 502"));
  EXPECT_THAT(reply, ContainsRegex("\r\n\r\nweb\\.laptop: " + offline + "\n$"));

  started = Clock::now();
  EXPECT_EQ(services::testing::round_trip(f.local_port, "after"), "");
  EXPECT_LT(Clock::now() - started, fast);
  EXPECT_TRUE(e2e::eventually(
      [&] { return std::regex_search(studio.daemon->out(), std::regex("tunnel to web failed: " + offline)); }));
}

}  // namespace
}  // namespace tervik
