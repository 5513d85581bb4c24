// The gates, the approvers' resolution and the doctor against a started
// daemon (no circle yet: only this machine resolves).
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/daemon/config_routes.hpp"
#include "core/daemon/daemon.hpp"
#include "core/daemon/daemon_gates.hpp"
#include "core/daemon/daemon_peers.hpp"
#include "core/daemon/doctor_route.hpp"
#include "core/platform/tools.hpp"
#include "core/updates/update_record.hpp"
#include "core/util/files.hpp"
#include "core/util/runtime.hpp"
#include "tests/support/daemon_home.hpp"

using tervik::config::CONFIG_FILE;
using tervik::config::load_config_file;
using tervik::config::MachineView;

namespace tervik::daemon {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Starts a real daemon before each test and drops it afterwards. The rendezvous and update
// addresses point at loopback port 9, so those lookups fail at once and the doctor test can name
// the exact failure.
class StartedDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.env.insert({{"TERVIK_CONTROL_PORT", "0"},
                      {"TERVIK_PEER_BIND", "127.0.0.1"},
                      {"TERVIK_RENDEZVOUS", "http://127.0.0.1:9/"},
                      {"TERVIK_UPDATE_URL", "http://127.0.0.1:9/stable.json"}});
    d_ = asio::co_spawn(rt_.executor(), start_daemon(root_ / "data", home_.lookup()), asio::use_future).get();
  }
  void TearDown() override { d_.reset(); }

  // Declared before d_ and so destroyed after it: the daemon was started on this runtime's
  // executor. home_ likewise has to precede root_, which is read from it.
  Runtime rt_{2, 2};
  tervik::testing::DaemonHome home_{"tervik-gates"};
  fs::path root_ = home_.root();
  std::shared_ptr<Daemon> d_;
};

TEST_F(StartedDaemon, ApproversAreSavedAsIdsAndNamesThatResolveToNoOneAreRefused) {
  std::string self = d_->id().to_hex();
  ConfigPatch p;
  // Four entries become three ids: "me", the machine's own name with its blanks trimmed, and the
  // first 8 hex digits all resolve to this machine, while the empty entry is dropped. Duplicates
  // are kept, so the list holds the same id three times.
  p.remote_approvers = std::vector<std::string>{"me", " unit ", "", self.substr(0, 8)};
  patch_config(*d_, p);
  std::vector<std::string> want{self, self, self};
  EXPECT_EQ(config_snapshot(*d_).remote_approvers, want);
  EXPECT_EQ(load_config_file(d_->data_dir / CONFIG_FILE)->remote_approvers, want);

  std::string before = read_file(d_->data_dir / CONFIG_FILE);
  // The rename is valid on its own and so is the first approver; only the last entry fails. The
  // unchanged file and name then prove that nothing is applied piecemeal.
  ConfigPatch bad;
  bad.machine_name = "renamed";
  bad.remote_approvers = std::vector<std::string>{"unit", "studio"};
  try {
    patch_config(*d_, bad);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "remote_approvers: no machine 'studio' in the circle");
  }
  EXPECT_EQ(read_file(d_->data_dir / CONFIG_FILE), before);
  EXPECT_EQ(config_snapshot(*d_).machine_name, "unit");
}

TEST_F(StartedDaemon, GatesReadTheLiveSettings) {
  {
    std::unique_lock lock(d_->config_mutex);
    // Set in memory only, past patch_config, so config.json does not hold this value and a gate
    // that read the file would miss it. The block gives up the lock before the gate runs.
    d_->config.allow_remote_agents = false;
  }
  EXPECT_THROW(ensure_accepts_remote_agents(*d_), Error);
  ConfigPatch p;
  p.allow_remote_agents = true;
  patch_config(*d_, p);
  EXPECT_NO_THROW(ensure_accepts_remote_agents(*d_));

  std::array<std::uint8_t, MachineId::SIZE> bytes{};
  bytes.fill(0x5a);
  MachineId peer(bytes);
  EXPECT_FALSE(accepts_approvals_from(*d_, peer));
  {
    std::unique_lock lock(d_->config_mutex);
    d_->config.remote_approvers = {"Studio", peer.short_id()};  // hand-edited names grant nothing
  }
  EXPECT_FALSE(accepts_approvals_from(*d_, peer));
  {
    std::unique_lock lock(d_->config_mutex);
    // The full hex id is the form that patch_config saves. The short id of this same peer was
    // refused just above, because the gate does not resolve names or prefixes.
    d_->config.remote_approvers = {peer.to_hex()};
  }
  EXPECT_TRUE(accepts_approvals_from(*d_, peer));
}

TEST_F(StartedDaemon, DoctorReportsEveryCheckWithoutFailingTheRequest) {
  DoctorReport r = doctor_report(d_);
  std::vector<std::string> names;
  for (const DoctorCheck& c : r.checks) names.push_back(c.name);
  // No "Peer" lines appear between Circle and Workshop, since there is no circle. The positions
  // matter: the checks below index 0 and 4.
  std::vector<std::string> want{"Rendezvous", "Relay",      "Direct addresses", "Port mapping",  "Circle",
                                "Workshop",   "Agent CLIs", "Remote agents",    "Model servers", "Screen Sharing"};
  if (d_->update->enabled()) want.push_back("Updates");
  EXPECT_EQ(names, want);
  EXPECT_EQ(r.checks[0].status, "warn");  // nothing listens on port 9
  EXPECT_EQ(r.checks[0].detail, "http://127.0.0.1:9/ not reachable — pairing will fail, existing circles still work");
  EXPECT_EQ(r.checks[4].status, "warn");  // the circle
  if (d_->update->enabled()) {
    EXPECT_EQ(r.checks.back().status, "warn");
    // Only the start is compared, because the rest is the network error's own text.
    EXPECT_TRUE(r.checks.back().detail.starts_with(
        "could not check http://127.0.0.1:9/stable.json: fetching http://127.0.0.1:9/stable.json: "))
        << r.checks.back().detail;
  }
}

TEST_F(StartedDaemon, PeerViewsAgreeWithTheDaemonsOwnViewOfItself) {
  PeerTable peers;
  // Asked about the daemon's own id, the overload with a peer table must match the one without,
  // even though the table is empty.
  MachineView mine = machine_view(*d_, peers, d_->id(), nullptr);
  MachineView theirs = machine_view(*d_, d_->id());
  mine.last_seen = theirs.last_seen;  // read a moment apart
  EXPECT_EQ(mine, theirs);

  std::array<std::uint8_t, MachineId::SIZE> bytes{};
  bytes.fill(0x5a);
  MachineId peer(bytes);
  // The failure alone is enough for a view of a machine that was never reached: offline, with the
  // poll's error text kept for display.
  record_poll_failure(*d_, peers, peer, "timed out");
  MachineView v = machine_view(*d_, peers, peer, nullptr);
  EXPECT_EQ(v.name, peer.short_id());  // no circle: no member names
  EXPECT_FALSE(v.online);
  EXPECT_EQ(v.last_error, "timed out");
}

}  // namespace
}  // namespace tervik::daemon
