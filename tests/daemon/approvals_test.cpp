// The approvals list of a started daemon: this machine's waiting files, then
// those that online members reported in their last status.
#include <chrono>
#include <fstream>
#include <mutex>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/daemon/approval_routes.hpp"
#include "core/daemon/workshop_routes.hpp"
#include "core/daemon/daemon.hpp"
#include "core/platform/tools.hpp"
#include "core/util/hash.hpp"
#include "core/util/json.hpp"
#include "core/util/runtime.hpp"
#include "core/workshop/workshop.hpp"
#include "tests/e2e/circle_fixture.hpp"
#include "tests/support/daemon_home.hpp"

using tervik::net::PeerStatus;

using tervik::config::EnvLookup;

namespace tervik::daemon {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

class Approvals : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {{"TERVIK_HOME", data_.string()}, {"TERVIK_CONTROL_PORT", "0"}, {"TERVIK_NAME", "studio"}};
    circle_.emplace(e2e::make_circle_in({{"studio", data_}, {"laptop", root_ / "laptop"}, {"mini", root_ / "mini"}}));
    EnvLookup lookup = home_.lookup();
    d_ = asio::co_spawn(rt_.executor(), start_daemon(data_, lookup), asio::use_future).get();
  }
  void TearDown() override { d_.reset(); }

  // A status of `id` listing one waiting file, as gossip would record it.
  void reported(const MachineId& id, const std::string& path, bool accepts) {
    PeerStatus status;
    status.name = "peer";
    workshop::PendingApproval p{path, circle_->ids[2], 3, 42, sha256_hex(path)};
    status.pending_approvals.push_back(json::from_json<json::Value>(json::to_json_compact(p)));
    status.accepts_approvals_from_you = accepts;
    record_poll_success(d_->peers, id, "peer", status, d_->peers.clock().monotonic_now());
  }

  Runtime rt_{2, 4};
  tervik::testing::DaemonHome home_{"tervik-approvals", "studio"};
  fs::path root_ = home_.root(), data_ = home_.data();
  std::map<std::string, std::string>& env_ = home_.env;
  std::optional<e2e::TestCircle> circle_;
  std::shared_ptr<Daemon> d_;
};

TEST_F(Approvals, ThisMachineFirstThenWhatOnlineMembersReported) {
  // A script from mini waits here; mini itself has reported nothing yet.
  SecretKey mini = e2e::test_machine_key(root_ / "mini");
  const std::string content = "#!/bin/sh\necho hi\n";
  d_->workshop->with_state([&](workshop::State& s) {
    s.manifest.entries["tools/here.sh"] =
        workshop::sign_workshop_entry(mini, "tools/here.sh", sha256_hex(content), content.size(), true, 1, false);
  });
  reported(circle_->ids[1], "tools/on-laptop.sh", true);
  SecretKey stranger = SecretKey::generate();
  reported(MachineId(stranger.public_key()), "tools/stranger.sh", true);  // no member: not shown

  auto items = collect_pending_approvals(*d_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].path, "tools/here.sh");
  EXPECT_TRUE(items[0].machine.is_self);
  EXPECT_EQ(items[0].author_name, "mini");
  EXPECT_TRUE(items[0].can_approve);
  EXPECT_EQ(items[1].path, "tools/on-laptop.sh");
  EXPECT_EQ(items[1].machine.id, circle_->ids[1]);
  EXPECT_EQ(items[1].author_name, "mini");
  EXPECT_EQ(items[1].version, 3u);
  EXPECT_TRUE(items[1].can_approve);
  EXPECT_EQ(listed_pending_hash(*d_, circle_->ids[1], "tools/on-laptop.sh"), sha256_hex("tools/on-laptop.sh"));
  EXPECT_EQ(listed_pending_hash(*d_, circle_->ids[1], "tools/other.sh"), std::nullopt);

  // What the member says of whether it takes approvals from here is shown as it is.
  reported(circle_->ids[1], "tools/on-laptop.sh", false);
  items = collect_pending_approvals(*d_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[1].can_approve);
}

// With thousands of files and a circle log of some length, the workshop
// view and the approvals list check the log once, not once per file.
TEST_F(Approvals, LargeWorkshopViewsCheckTheCircleOnce) {
  for (int i = 0; i < 26; ++i) circle_->append(circle::RenameMember{circle_->ids[2], "mini-" + std::to_string(i)});
  {
    std::unique_lock lock(d_->circle_mutex);
    d_->circle_log = circle_->log;
  }
  ASSERT_EQ(circle_->log.entries.size(), 29u);
  SecretKey mini = e2e::test_machine_key(root_ / "mini");
  constexpr int FILES = 3000;
  d_->workshop->with_state([&](workshop::State& s) {
    for (int i = 0; i < FILES; ++i) {
      std::string path = "tools/t" + std::to_string(i) + ".sh";
      s.manifest.entries[path] = workshop::sign_workshop_entry(mini, path, sha256_hex(path), 10, true, 1, false);
    }
  });

  auto started = std::chrono::steady_clock::now();
  auto view = build_workshop_view(*d_);
  auto view_time = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(view.entries.size(), static_cast<std::size_t>(FILES));
  EXPECT_EQ(view.entries[0].author_name, "mini-25");

  started = std::chrono::steady_clock::now();
  auto items = collect_pending_approvals(*d_);
  auto approvals_time = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(items.size(), static_cast<std::size_t>(FILES));
  EXPECT_EQ(items[0].author_name, "mini-25");

  // Once per file took seconds; once per view takes milliseconds.
  EXPECT_LT(view_time, std::chrono::milliseconds(1500));
  EXPECT_LT(approvals_time, std::chrono::milliseconds(1500));
}

TEST(ApprovalContent, PreviewIsTheFirst64KiB) {
  std::string big(70000, 'x');
  auto c = approval_content("a.txt", big);
  EXPECT_EQ(c.text.size(), 65536u);
  EXPECT_TRUE(c.truncated);
  EXPECT_EQ(c.hash, sha256_hex(big));
  auto small = approval_content("b.txt", "0123456789");
  EXPECT_EQ(small.text, "0123456789");
  EXPECT_FALSE(small.truncated);
  // A character cut at the limit shows as one replacement character.
  std::string cut = std::string(65535, 'a') + "\u00e9";
  EXPECT_EQ(approval_content("c.txt", cut).text, std::string(65535, 'a') + "\uFFFD");
}

}  // namespace
}  // namespace tervik::daemon
