// One gossip exchange of a real daemon with a fake member: what a status
// reply records, whose address is kept, and which longer logs are adopted.
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "core/circle/circle_log.hpp"
#include "core/circle/circle_state.hpp"
#include "core/daemon/gossip.hpp"
#include "core/util/timeout.hpp"
#include "core/util/files.hpp"
#include "tests/daemon/peer_fixture.hpp"

using tervik::net::PeerStatus;
using tervik::net::RequestLog;
using tervik::net::RequestStatus;
using tervik::net::ResponseError;
using tervik::net::ResponseOk;

namespace tervik::daemon {
namespace {

using circle::AddMember;
using circle::CircleLog;
using circle::RemoveMember;

// The studio (this daemon) is a member of the laptop's circle; the laptop
// answers with whatever the test puts in `status` and `log`.
class Gossip : public ::testing::Test {
 protected:
  void SetUp() override {
    circle_.emplace(e2e::make_circle_in({{"laptop", t_.root / "laptop"}, {"studio", t_.data}}));
    d_ = t_.start({{"TERVIK_NAME", "studio"}});
    laptop_ = t_.peer(t_.root / "laptop");
    status_.name = "laptop";
    status_.version = "0.3.3";
    status_.platform = "macos";
    status_.addr = laptop_->addr();
    status_.circle_head = circle::circle_log_head(circle_->log.entries);
    t_.serve(laptop_, [this](const net::Request& r) -> std::optional<net::Response> {
      std::lock_guard lock(mutex_);
      if (std::holds_alternative<RequestStatus>(r)) return status_reply_ ? *status_reply_ : net::Response{status_};
      if (std::holds_alternative<RequestLog>(r) && log_) return net::Response{*log_};
      return net::Response{ResponseError{"not here"}};
    });
  }

  void exchange() {
    t_.run([this]() { return gossip_with_peer(d_, laptop_->id()); });
  }

  // The laptop reports `log` and serves it.
  void offer(CircleLog log) {
    std::lock_guard lock(mutex_);
    status_.circle_head = circle::circle_log_head(log.entries);
    log_ = std::move(log);
  }

  std::size_t stored_entries() {
    std::shared_lock lock(d_->circle_mutex);
    return d_->circle_log ? d_->circle_log->entries.size() : 0;
  }

  PeerDaemon t_;
  std::optional<e2e::TestCircle> circle_;
  std::shared_ptr<Daemon> d_;
  std::shared_ptr<net::PeerNode> laptop_;
  std::mutex mutex_;
  PeerStatus status_;
  std::optional<net::Response> status_reply_;
  std::optional<CircleLog> log_;
};

TEST_F(Gossip, AStatusReplyIsRecordedAndOnlyItsOwnAddressKept) {
  // An address that names another machine is not stored, under either id.
  MachineId other(SecretKey::generate().public_key());
  {
    std::lock_guard lock(mutex_);
    status_.addr = EndpointAddr{other, {SocketAddr::parse("10.1.2.3:4000")}};
  }
  auto before = d_->node->peer_addr(laptop_->id());
  exchange();
  auto record = d_->peers.find(laptop_->id());
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->online);
  EXPECT_TRUE(record->latency_ms.has_value());
  EXPECT_EQ(record->status->name, "laptop");
  EXPECT_EQ(d_->node->peer_addr(laptop_->id()), before);
  EXPECT_FALSE(d_->node->peer_addr(other).has_value());

  // The member's own address replaces what the book had, and is saved.
  EndpointAddr moved = laptop_->addr();
  moved.addrs.insert(SocketAddr::parse("10.1.2.3:4000"));
  {
    std::lock_guard lock(mutex_);
    status_.addr = moved;
  }
  exchange();
  EXPECT_EQ(d_->node->peer_addr(laptop_->id()), moved);
  auto saved = json::from_json<std::map<MachineId, EndpointAddr>>(read_file(t_.data / PEERS_FILE));
  EXPECT_EQ(saved.at(laptop_->id()), moved);
}

TEST_F(Gossip, AReplyOfAnotherKindIsAFailedPoll) {
  {
    std::lock_guard lock(mutex_);
    status_reply_ = net::Response{ResponseOk{}};
  }
  exchange();
  auto record = d_->peers.find(laptop_->id());
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->online);
  EXPECT_EQ(record->failures, 1u);
  EXPECT_EQ(record->last_error, std::optional<std::string>("unexpected response Ok"));
}

TEST_F(Gossip, OnlyALongerLogOfTheSameCircleIsAdopted) {
  MachineId mini(SecretKey::generate().public_key());

  // Another circle, however long, is not this one.
  CircleLog foreign{{circle::make_genesis(circle_->controller_key, "laptop", 1)}};
  circle::append_circle_op(foreign, circle_->controller_key, AddMember{d_->id(), "studio"});
  circle::append_circle_op(foreign, circle_->controller_key, AddMember{mini, "mini"});
  offer(foreign);
  exchange();
  EXPECT_EQ(stored_entries(), 2u);

  // A log whose early entries differ does not continue this one.
  CircleLog diverging{{circle_->log.entries[0]}};
  circle::append_circle_op(diverging, circle_->controller_key, AddMember{d_->id(), "Studio"});
  circle::append_circle_op(diverging, circle_->controller_key, AddMember{mini, "mini"});
  offer(diverging);
  exchange();
  EXPECT_EQ(stored_entries(), 2u);

  // A continuation is adopted and saved.
  circle_->append(AddMember{mini, "mini"});
  offer(circle_->log);
  exchange();
  EXPECT_EQ(stored_entries(), 3u);
  EXPECT_EQ(circle::load_circle_file(t_.data / circle::CIRCLE_FILE), circle_->log);
  EXPECT_TRUE(is_circle_member(*d_, mini));

  // One that removes this machine ends its circle.
  circle_->append(RemoveMember{d_->id()});
  offer(circle_->log);
  exchange();
  EXPECT_FALSE(circle_snapshot(*d_).has_value());
  EXPECT_FALSE(std::filesystem::exists(t_.data / circle::CIRCLE_FILE));
}

}  // namespace
}  // namespace tervik::daemon

namespace tervik::daemon {
namespace {

TEST_F(Gossip, SavesOfTheAddressBookNeverLeaveAnOlderCopyBehind) {
  // Many changes, each followed by its own save, at the same time: the file
  // ends up with every one of them.
  constexpr int CHANGES = 40;
  std::vector<MachineId> ids;
  for (int i = 0; i < CHANGES; ++i) ids.emplace_back(SecretKey::generate().public_key());
  t_.run([&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto left = std::make_shared<std::atomic<int>>(CHANGES);
    for (int i = 0; i < CHANGES; ++i) {
      auto change = [this, id = ids[i], i, left]() -> boost::asio::awaitable<void> {
        EndpointAddr a{id, {SocketAddr::parse("10.0.0." + std::to_string(i + 1) + ":7000")}};
        co_await d_->node->set_peer_addr(a);
        co_await save_peer_addrs(d_);
        --*left;
      };
      boost::asio::co_spawn(ex, change, boost::asio::detached);
    }
    while (*left > 0) {
      boost::asio::steady_timer timer(ex, std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  });
  auto saved = json::from_json<std::map<MachineId, EndpointAddr>>(read_file(t_.data / PEERS_FILE));
  EXPECT_EQ(saved, d_->node->peer_addrs());
  for (const auto& id : ids) EXPECT_TRUE(saved.contains(id));
}

}  // namespace
}  // namespace tervik::daemon

namespace tervik::daemon {
namespace {

// The studio's circle has a laptop that answers and a mini that never does.
TEST(GossipRounds, AMemberThatNeverAnswersHoldsUpNobodyElse) {
  PeerDaemon t;
  auto circle = e2e::make_circle_in({{"laptop", t.root / "laptop"}, {"studio", t.data}, {"mini", t.root / "mini"}});
  std::ofstream(t.data / "config.json") << R"({"gossip_interval_secs":1})";
  auto d = t.start({{"TERVIK_NAME", "studio"}});
  auto laptop = t.peer(t.root / "laptop");
  auto mini = t.peer(t.root / "mini");  // reachable, but it serves nothing
  auto polls = std::make_shared<std::atomic<int>>(0);
  PeerStatus status;
  status.name = "laptop";
  status.version = "0.3.3";
  status.platform = "macos";
  status.addr = laptop->addr();
  status.circle_head = circle::circle_log_head(circle.log.entries);
  t.serve(laptop, [polls, status](const net::Request& r) -> std::optional<net::Response> {
    if (!std::holds_alternative<RequestStatus>(r)) return net::Response{ResponseError{"not here"}};
    ++*polls;
    return net::Response{status};
  });

  // The loop's first round comes after its wait for the endpoint (at most
  // GOSSIP_ONLINE_WAIT); from then on the laptop is polled about every
  // second, while the mini's first poll is still waiting for its limit.
  auto limit = GOSSIP_ONLINE_WAIT + std::chrono::seconds(6);
  ASSERT_LT(limit, STATUS_POLL_LIMIT);
  t.run([d, limit]() -> boost::asio::awaitable<void> {
    auto loop = gossip_loop(d);
    co_await with_timeout(loop, limit);
  });
  EXPECT_GE(polls->load(), 4);
  auto record = d->peers.find(laptop->id());
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->online);
  auto silent = d->peers.find(mini->id());
  EXPECT_TRUE(!silent || !silent->online);
}

}  // namespace
}  // namespace tervik::daemon
