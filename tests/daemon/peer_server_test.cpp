// The serving side of a real daemon, asked by fake peers over the transport:
// what each request kind answers, the gates, frames that get no reply, and
// who is refused.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/workshop/workshop.hpp"

#include "core/circle/circle_log.hpp"
#include "core/circle/circle_state.hpp"
#include "core/daemon/circle_routes.hpp"
#include "core/daemon/daemon_circle.hpp"
#include "tests/daemon/peer_fixture.hpp"

using tervik::net::PeerStatus;
using tervik::net::RequestAgentAttach;
using tervik::net::RequestAgentInput;
using tervik::net::RequestAgentStop;
using tervik::net::RequestLog;
using tervik::net::RequestRenameSelf;
using tervik::net::RequestStatus;
using tervik::net::RequestTcp;
using tervik::net::RequestWorkshopApprove;
using tervik::net::RequestWorkshopFile;
using tervik::net::RequestWorkshopManifest;
using tervik::net::ResponseError;
using tervik::net::ResponseOk;

using tervik::config::Config;

using tervik::agents::StartAgent;

namespace tervik::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class PeerServer : public ::testing::Test {
 protected:
  void SetUp() override {
    circle_.emplace(e2e::make_circle_in({{"studio", t_.data}, {"laptop", t_.root / "laptop"}}));
    // One service for every member, one for another machine only.
    std::ofstream(t_.data / "services.json")
        << R"([{"name":"web","host":"127.0.0.1","port":3000,"visibility":{"type":"circle"},"provider":"manual"},)"
           R"({"name":"db","host":"127.0.0.1","port":5432,"visibility":{"type":"machines","ids":[")"
        << std::string(64, 'a') << R"("]},"provider":"manual"}])";
    d_ = t_.start({{"TERVIK_NAME", "studio"}});
    laptop_ = t_.peer(t_.root / "laptop");
  }

  net::Response ask(const net::Request& r) { return t_.ask(*laptop_, d_->id(), r); }

  std::string error_of(const net::Request& r) {
    net::Response reply = ask(r);
    auto* e = std::get_if<ResponseError>(&reply);
    return e ? e->message : "(not an error: " + json::debug_text(reply) + ")";
  }

  // Writes `bytes` on a new stream and reads whatever comes back.
  std::string raw(const std::string& bytes) {
    return t_.run([&]() -> boost::asio::awaitable<std::string> {
      transport::Connection conn = co_await laptop_->connect_peer(d_->id());
      transport::BiStream s = co_await conn.open_bi();
      co_await s.send.write_all(std::string_view(bytes));
      co_await s.send.finish();
      std::string got;
      try {
        auto all = co_await s.recv.read_to_end(1 << 20);
        got.assign(all.begin(), all.end());
      } catch (const Error& e) {
        got = "failed: " + e.text();
      }
      co_return got;
    });
  }

  void set_config(const std::function<void(Config&)>& change) {
    std::unique_lock lock(d_->config_mutex);
    change(d_->config);
  }

  PeerDaemon t_;
  std::optional<e2e::TestCircle> circle_;
  std::shared_ptr<Daemon> d_;
  std::shared_ptr<net::PeerNode> laptop_;
};

TEST_F(PeerServer, FramesThatDoNotDecodeGetNoReplyAndMarkNobody) {
  EXPECT_EQ(raw(net::encode_frame(R"({"kind":"pong"})")), "");
  EXPECT_EQ(raw(net::encode_frame(R"({"kind":"status"} x)")), "");
  EXPECT_EQ(raw(std::string("\x01\x00\x00\x01", 4)), "");  // 16777217 announced
  EXPECT_FALSE(d_->peers.find(laptop_->id()).has_value());

  // A decoded request marks the caller as seen.
  ask(net::Request{RequestStatus{}});
  auto record = d_->peers.find(laptop_->id());
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->last_seen.has_value());
  EXPECT_FALSE(record->online);
}

TEST_F(PeerServer, StatusDescribesThisMachineForTheCaller) {
  net::Response reply = ask(net::Request{RequestStatus{}});
  auto* s = std::get_if<PeerStatus>(&reply);
  ASSERT_TRUE(s) << json::debug_text(reply);
  EXPECT_EQ(s->name, "studio");
  EXPECT_EQ(s->addr, d_->node->addr());
  EXPECT_EQ(s->circle_head, circle::circle_log_head(circle_->log.entries));
  ASSERT_EQ(s->services.size(), 1u);
  EXPECT_EQ(s->services[0].name, "web");
  EXPECT_FALSE(s->accepts_remote_agents);
  EXPECT_FALSE(s->accepts_approvals_from_you);
  EXPECT_EQ(s->device_kind, "desktop");
  // The workshop is enabled and empty; disabled, it reports nothing.
  EXPECT_EQ(s->workshop_digest, workshop::manifest_digest({}));
  EXPECT_TRUE(s->pending_approvals.empty());
  set_config([](Config& c) { c.workshop_enabled = false; });
  reply = ask(net::Request{RequestStatus{}});
  EXPECT_EQ(std::get<PeerStatus>(reply).workshop_digest, "");
  set_config([](Config& c) { c.workshop_enabled = true; });

  // With agents off there is no adapter probe, and no remote start is taken,
  // whatever allow_remote_agents says: the status tells what the gate does.
  set_config([](Config& c) {
    c.agents_enabled = false;
    c.allow_remote_agents = true;
  });
  reply = ask(net::Request{RequestStatus{}});
  s = std::get_if<PeerStatus>(&reply);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->adapters.empty());
  EXPECT_FALSE(s->accepts_remote_agents);
}

TEST_F(PeerServer, AgentRequestsPassTheGateOfTheMoment) {
  StartAgent start{"claude-code", std::nullopt, std::nullopt, {}, std::nullopt, 80, 24};
  EXPECT_EQ(error_of(net::Request{start}),
            "studio does not accept agent sessions from other machines (enable it in Tervik settings)");
  EXPECT_EQ(error_of(net::Request{RequestAgentInput{"00000000", "x"}}),
            "studio does not accept agent sessions from other machines (enable it in Tervik settings)");
  set_config([](Config& c) { c.agents_enabled = false; });
  EXPECT_EQ(error_of(net::Request{RequestAgentStop{"00000000"}}), "studio does not run agent sessions");
  EXPECT_EQ(error_of(net::Request{RequestAgentAttach{"00000000", 80, 24, std::nullopt}}),
            "studio does not run agent sessions");

  set_config([](Config& c) {
    c.agents_enabled = true;
    c.allow_remote_agents = true;
  });
  EXPECT_EQ(error_of(net::Request{RequestAgentStop{"00000000"}}), "no session '00000000'");
  EXPECT_EQ(error_of(net::Request{RequestAgentInput{"00000000", "x"}}), "no session '00000000'");
  EXPECT_EQ(error_of(net::Request{RequestAgentAttach{"00000000", 80, 24, 100}}), "no session '00000000'");
  // A start that fails carries its whole chain.
  StartAgent nowhere = start;
  nowhere.cwd = (t_.root / "no such dir").string();
  std::string failed = error_of(net::Request{nowhere});
  EXPECT_NE(failed.find("does not exist on this machine"), std::string::npos) << failed;
}

TEST_F(PeerServer, LogRenameWorkshopAndTheKindsThisBuildDoesNotServe) {
  net::Response log = ask(net::Request{RequestLog{}});
  ASSERT_TRUE(std::holds_alternative<circle::CircleLog>(log));
  EXPECT_EQ(std::get<circle::CircleLog>(log), circle_->log);

  EXPECT_EQ(ask(net::Request{RequestRenameSelf{"  Air  "}}), net::Response{ResponseOk{}});
  EXPECT_EQ(circle_snapshot(*d_)->members.at(laptop_->id()), "Air");
  EXPECT_EQ(error_of(net::Request{RequestRenameSelf{"studio"}}),
            "another machine in the circle is already called 'studio'");

  EXPECT_EQ(error_of(net::Request{RequestTcp{"none"}}), "no service 'none' available to you");
  // The workshop kinds: an empty workshop's manifest; approvals only from
  // the controller or a listed approver.
  EXPECT_EQ(ask(net::Request{RequestWorkshopManifest{}}), net::Response{workshop::Manifest{}});
  EXPECT_EQ(error_of(net::Request{RequestWorkshopFile{"a.txt", "00"}}), "unknown file a.txt");
  EXPECT_EQ(error_of(net::Request{RequestWorkshopApprove{"a", std::nullopt}}),
            "studio does not accept workshop approvals from Air");
}

TEST_F(PeerServer, OutsidersAreRefusedAndARemovedMemberMayOnlyLearnItsRemoval) {
  auto stranger = t_.peer(t_.root / "stranger");
  auto closed = [&](net::PeerNode& from) {
    return t_.run([&]() -> boost::asio::awaitable<std::optional<transport::CloseReason>> {
      transport::Connection conn = co_await from.connect_peer(d_->id());
      // The refusal comes right after the handshake.
      for (int i = 0; i < 200 && !conn.close_reason(); ++i) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return conn.close_reason();
    });
  };
  auto refused = closed(*stranger);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 403u);
  EXPECT_EQ(refused->reason, "not a circle member");

  // The laptop is removed while connected: its connection goes at once.
  transport::Connection before = t_.run([&]() { return laptop_->connect_peer(d_->id()); });
  ask(net::Request{RequestStatus{}});
  t_.run([&]() { return remove_member(d_, "laptop"); });
  for (int i = 0; i < 200 && !before.close_reason(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(before.close_reason());
  EXPECT_EQ(before.close_reason()->reason, "removed from circle");

  // Asking again, it gets a bare status and the log that removed it, then
  // nothing more.
  net::Response status = ask(net::Request{RequestStatus{}});
  auto* s = std::get_if<PeerStatus>(&status);
  ASSERT_TRUE(s) << json::debug_text(status);
  EXPECT_EQ(s->circle_head.first, 3u);
  EXPECT_TRUE(s->services.empty());
  net::Response log = ask(net::Request{RequestLog{}});
  ASSERT_TRUE(std::holds_alternative<circle::CircleLog>(log));
  auto state = circle::validate_circle_log(std::get<circle::CircleLog>(log).entries);
  EXPECT_FALSE(state.members.contains(laptop_->id()));
  EXPECT_THROW(ask(net::Request{RequestAgentStop{"00000000"}}), Error);
}

}  // namespace
}  // namespace tervik::daemon
