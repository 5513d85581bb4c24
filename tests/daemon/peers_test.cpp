// Peer table: the online/offline rule, contact times, connection kinds and
// the machine views built from the table.
#include "core/daemon/peers.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/json.hpp"

using tervik::net::PeerStatus;

using tervik::config::MachineView;

namespace tervik::daemon {
namespace {

using namespace std::chrono_literals;

MachineId id_of(std::uint8_t b) {
  std::array<std::uint8_t, MachineId::SIZE> bytes{};
  bytes.fill(b);
  return MachineId(bytes);
}

// A table with a hand-driven clock and a log that keeps every line.
struct TableFixture : ::testing::Test {
  std::uint64_t now = 1'000'000;
  std::chrono::steady_clock::time_point mono{};
  std::vector<std::pair<PeerLogLevel, std::string>> lines;
  PeerTable table{PeerClock{[this] { return now; }, [this] { return mono; }},
                  [this](PeerLogLevel l, const std::string& s) { lines.emplace_back(l, s); }};
  MachineId peer = id_of(0x22);

  PeerStatus status(std::string version = "0.3.3") {
    PeerStatus s;
    s.name = "Studio";
    s.version = std::move(version);
    s.platform = "macos";
    s.addr.id = peer;
    return s;
  }
  void succeed(std::chrono::milliseconds took = 42ms) {
    auto started = mono;
    mono += took;
    record_poll_success(table, peer, "Studio", status(), started);
  }
  void failed(std::string_view error = "timed out") { record_poll_failure(table, peer, "Studio", error); }
  PeerRecord rec() { return table.find(peer).value(); }
};

TEST_F(TableFixture, FirstFailureCreatesAnOfflineRecordSilently) {
  failed("connection refused");
  PeerRecord r = rec();
  EXPECT_FALSE(r.online);
  EXPECT_EQ(r.failures, 1u);
  EXPECT_EQ(r.last_error, "connection refused");
  EXPECT_FALSE(r.last_seen);
  EXPECT_TRUE(lines.empty());
}

TEST_F(TableFixture, SuccessTurnsOnlineOnceAndRecordsLatencyAndStatus) {
  failed();
  failed();
  succeed(1234ms);
  PeerRecord r = rec();
  EXPECT_TRUE(r.online);
  EXPECT_EQ(r.failures, 0u);
  EXPECT_FALSE(r.last_error);
  EXPECT_EQ(r.last_seen, now);
  EXPECT_EQ(r.latency_ms, 1234u);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->version, "0.3.3");
  succeed();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, PeerLogLevel::info);
  EXPECT_EQ(lines[0].second, "Studio is online");
}

// Each row: seconds that pass before the failure, then the expected state.
struct FailureStep {
  std::uint64_t advance;  // seconds before this failed poll
  bool online;
  std::uint32_t failures;
  const char* last_error;
  const char* log;  // the line logged by this step, "" for none
};

TEST_F(TableFixture, OnlineMachineGoesOfflineOnlyAfterThreeFailuresAndThirtySeconds) {
  succeed();
  lines.clear();
  const FailureStep steps[] = {
      {5, true, 1, "slow replies (timed out)", "Studio: status poll failed (1 in a row): timed out"},
      {5, true, 2, "slow replies (timed out)", "Studio: status poll failed (2 in a row): timed out"},
      // Three in a row, but only 15 s since the last contact.
      {5, true, 3, "slow replies (timed out)", "Studio: status poll failed (3 in a row): timed out"},
      {14, true, 4, "slow replies (timed out)", "Studio: status poll failed (4 in a row): timed out"},
      // 30 s since the last contact: offline.
      {1, false, 5, "timed out", "Studio went offline after 5 failed polls: timed out"},
      {5, false, 6, "timed out", ""},
  };
  for (const FailureStep& s : steps) {
    SCOPED_TRACE(s.failures);
    lines.clear();
    now += s.advance;
    failed();
    PeerRecord r = rec();
    EXPECT_EQ(r.online, s.online);
    EXPECT_EQ(r.failures, s.failures);
    EXPECT_EQ(r.last_error, s.last_error);
    if (*s.log) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].first, s.online ? PeerLogLevel::debug : PeerLogLevel::info);
      EXPECT_EQ(lines[0].second, s.log);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(TableFixture, LongSilenceAloneDoesNotTurnOfflineBeforeThreeFailures) {
  succeed();
  now += 300;
  failed();
  failed();
  EXPECT_TRUE(rec().online);
  failed();
  EXPECT_FALSE(rec().online);
}

TEST_F(TableFixture, RequestsKeepAFailingMachineOnline) {
  succeed();
  for (int i = 0; i < 10; ++i) {
    now += 20;
    mark_peer_seen(table, peer);
    failed();
  }
  EXPECT_TRUE(rec().online);
  EXPECT_EQ(rec().failures, 10u);
}

TEST_F(TableFixture, ClockSetBackCountsAsRecentContact) {
  succeed();
  failed();
  failed();
  now -= 3600;  // last_seen now lies in the future
  failed();
  EXPECT_TRUE(rec().online);
  EXPECT_EQ(rec().last_error, "slow replies (timed out)");
}

TEST(PollFailureRule, FailureCountSaturates) {
  PeerRecord r;
  r.failures = std::numeric_limits<std::uint32_t>::max() - 1;
  apply_poll_failure(r, 100, "Studio", "e");
  EXPECT_EQ(r.failures, std::numeric_limits<std::uint32_t>::max());
  apply_poll_failure(r, 100, "Studio", "e");
  EXPECT_EQ(r.failures, std::numeric_limits<std::uint32_t>::max());
  r.online = true;
  r.last_seen = 0;
  auto line = apply_poll_failure(r, 100, "Studio", "e");
  EXPECT_EQ(r.failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_FALSE(r.online);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "Studio went offline after 4294967295 failed polls: e");
}

TEST_F(TableFixture, ReadersCopyWhatTheyNeed) {
  succeed();
  mark_peer_seen(table, id_of(0x33));
  auto versions = table.read([](const std::map<MachineId, PeerRecord>& records) {
    std::vector<std::string> out;
    for (const auto& [id, r] : records) out.push_back(r.status ? r.status->version : "-");
    return out;
  });
  EXPECT_EQ(versions, (std::vector<std::string>{"0.3.3", "-"}));
  EXPECT_EQ(table.records().size(), 2u);
}

TEST_F(TableFixture, MarkSeenChangesOnlyTheContactTime) {
  failed("refused");
  now += 7;
  mark_peer_seen(table, peer);
  PeerRecord r = rec();
  EXPECT_EQ(r.last_seen, now);
  EXPECT_FALSE(r.online);
  EXPECT_EQ(r.failures, 1u);
  EXPECT_EQ(r.last_error, "refused");
  MachineId other = id_of(0x33);
  mark_peer_seen(table, other);
  EXPECT_FALSE(table.find(other)->online);
  EXPECT_EQ(table.find(other)->last_seen, now);
}

TEST(OfflineRefusal, OnlyAMachineGossipHasGivenUpOnFailsAtOnce) {
  const std::uint64_t now = 1'000'000;
  struct Case {
    const char* what;
    PeerRecord record;
    std::optional<std::string> refusal;
  };
  auto record = [](bool online, std::uint32_t failures, std::optional<std::uint64_t> seen) {
    PeerRecord r;
    r.online = online;
    r.failures = failures;
    r.last_seen = seen;
    return r;
  };
  const Case cases[] = {
      {"online", record(true, 5, now - 600), std::nullopt},
      {"never polled", record(false, 0, std::nullopt), std::nullopt},
      {"failed twice", record(false, 2, std::nullopt), std::nullopt},
      {"failing, never seen", record(false, 3, std::nullopt), "Studio is offline (not seen since this daemon started)"},
      {"seen 45 s ago", record(false, 3, now - 45), "Studio is offline (last seen 45 s ago)"},
      {"seen 2 min ago", record(false, 9, now - 150), "Studio is offline (last seen 2 min ago)"},
      {"seen 3 h ago", record(false, 9, now - 3 * 3600 - 5), "Studio is offline (last seen 3 h ago)"},
      {"seen a day ago", record(false, 9, now - 86400 - 5), "Studio is offline (last seen 1 day ago)"},
      {"seen 4 days ago", record(false, 9, now - 4 * 86400), "Studio is offline (last seen 4 days ago)"},
      // It sent a request lately: it is up, whatever the polls say.
      {"sent a request 10 s ago", record(false, 9, now - 10), std::nullopt},
      {"clock set back", record(false, 9, now + 100), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(offline_refusal(c.record, "Studio", now), c.refusal) << c.what;
}

TEST(ConnectionKind, ActivePathsDecide) {
  using K = PathAddrKind;
  struct Case {
    std::vector<PathInfo> paths;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{K::ip, true}}, "direct"},
      {{{K::relay, true}}, "relay"},
      {{{K::relay, true}, {K::ip, true}}, "mixed"},
      {{{K::relay, true}, {K::ip, false}}, "relay"},
      {{{K::relay, false}, {K::ip, false}}, std::nullopt},
      {{{K::other, true}}, std::nullopt},
      {{{K::other, true}, {K::ip, true}}, "direct"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connection_kind(c.paths), c.want) << c.paths.size();
  }
}

// Views of this machine and of members.
struct ViewFixture : TableFixture {
  MachineId self = id_of(0x11);
  ViewContext context{self, "Laptop", "0.3.3", "macos", CircleNames{self, {{self, "old name"}, {peer, "Studio Mac"}}}};
  int asked = 0;
  std::optional<std::vector<PathInfo>> paths;
  PathLookup lookup = [this](const MachineId&) {
    ++asked;
    return paths;
  };
  MachineView view(const MachineId& id) { return machine_view(table, context, id, lookup); }
};

TEST_F(ViewFixture, UnknownMachineHasAllTwelveKeysWithNulls) {
  context.circle.reset();
  MachineView v = view(peer);
  EXPECT_EQ(v.name, peer.short_id());
  EXPECT_FALSE(v.online);
  EXPECT_EQ(json::to_json_compact(v),
            "{\"id\":\"" + peer.to_hex() + "\",\"name\":\"" + peer.short_id() + "\",\"slug\":\"" + peer.short_id() +
                "\",\"is_self\":false,\"is_controller\":false,\"online\":false,\"last_seen\":null,"
                "\"platform\":null,\"version\":null,\"connection\":null,\"latency_ms\":null,"
                "\"last_error\":null}");
  EXPECT_EQ(asked, 0);
}

TEST_F(ViewFixture, SelfUsesTheConfiguredNameAndNeverAsksTheTransport) {
  MachineView v = view(self);
  EXPECT_EQ(v.name, "Laptop");
  EXPECT_EQ(v.slug, "laptop");
  EXPECT_TRUE(v.is_self);
  EXPECT_TRUE(v.is_controller);
  EXPECT_TRUE(v.online);
  EXPECT_EQ(v.last_seen, now);
  EXPECT_EQ(v.platform, "macos");
  EXPECT_EQ(v.version, "0.3.3");
  EXPECT_FALSE(v.connection);
  EXPECT_FALSE(v.latency_ms);
  EXPECT_EQ(asked, 0);
}

TEST_F(ViewFixture, OnlineMemberShowsRecordAndConnection) {
  succeed(120ms);
  paths = std::vector<PathInfo>{{PathAddrKind::relay, true}};
  MachineView v = view(peer);
  EXPECT_EQ(v.name, "Studio Mac");
  EXPECT_EQ(v.slug, "studio-mac");
  EXPECT_FALSE(v.is_self);
  EXPECT_FALSE(v.is_controller);
  EXPECT_TRUE(v.online);
  EXPECT_EQ(v.latency_ms, 120u);
  EXPECT_EQ(v.platform, "macos");
  EXPECT_EQ(v.connection, "relay");
  paths.reset();  // the transport has no state or does not answer
  EXPECT_FALSE(view(peer).connection);
  EXPECT_EQ(asked, 2);
}

TEST_F(ViewFixture, OfflineMemberIsNotAskedForPaths) {
  failed("refused");
  mark_peer_seen(table, peer);
  paths = std::vector<PathInfo>{{PathAddrKind::ip, true}};
  MachineView v = view(peer);
  EXPECT_FALSE(v.online);
  EXPECT_EQ(v.last_seen, now);
  EXPECT_EQ(v.last_error, "refused");
  EXPECT_FALSE(v.connection);
  EXPECT_EQ(asked, 0);
}

TEST_F(ViewFixture, ClearedTableForgetsFormerMembers) {
  succeed();
  table.clear();
  MachineView v = view(peer);
  EXPECT_FALSE(v.online);
  EXPECT_FALSE(v.last_seen);
  EXPECT_FALSE(v.latency_ms);
  EXPECT_FALSE(v.platform);
  EXPECT_FALSE(v.version);
  EXPECT_FALSE(v.last_error);
}

}  // namespace
}  // namespace tervik::daemon
