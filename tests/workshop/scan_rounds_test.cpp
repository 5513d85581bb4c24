// The background scan's rounds: a round lists only the folders the system
// reported changed, and falls back to the whole walk when reports may be
// missing (queue overflow, the watch limit, a system without reports), and
// at its safety interval.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/platform/folder_watch.hpp"
#include "core/util/error.hpp"
#include "core/util/hash.hpp"
#include "core/workshop/scan.hpp"
#include "workshop/support.hpp"

namespace tervik {
namespace {

using namespace workshop;
using namespace workshop_test;

// Never reached by the tests: only the reports decide, unless a test says.
constexpr std::chrono::hours NO_SAFETY_WALK{24};

class ScanRoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Twelve folders, four levels deep in one branch.
    for (int i = 0; i < 8; ++i) put(m.dir / fmt::format("top{}/f.txt", i), "top");
    put(m.dir / "a/b/c/d/deep.txt", "deep");
    put(m.dir / "root.txt", "root");
  }
  std::optional<FileEntry> entry(const std::string& path) {
    auto s = m.ws->state();
    auto it = s.manifest.entries.find(path);
    if (it == s.manifest.entries.end()) return std::nullopt;
    return it->second;
  }
  bool live(const std::string& path) {
    auto e = entry(path);
    return e && !e->deleted;
  }
  static constexpr std::size_t FOLDERS = 13;  // the root, top0..top7, a, b, c, d

  TempDir tmp;
  Machine m{tmp.path(), "m"};
};

#define SKIP_WITHOUT_REPORTS() \
  if (!platform::FolderWatch::reports_changes()) GTEST_SKIP() << "this system reports no folder changes"

TEST_F(ScanRoundsTest, ADeepChangeIsSeenByTheNextRoundWithoutAWholeWalk) {
  SKIP_WITHOUT_REPORTS();
  ScanRounds rounds(*m.ws, NO_SAFETY_WALK);
  ScanRound first = rounds.run();
  EXPECT_TRUE(first.whole);
  EXPECT_EQ(first.folders, FOLDERS);
  EXPECT_EQ(first.changes, 10u);

  // Nothing changed: nothing is listed.
  ScanRound idle = rounds.run();
  EXPECT_FALSE(idle.whole);
  EXPECT_EQ(idle.folders, 0u);
  EXPECT_EQ(idle.changes, 0u);

  // An edit deep down lists that folder alone, and is a new version.
  put(m.dir / "a/b/c/d/deep.txt", "deeper");
  ScanRound edit = rounds.run();
  EXPECT_FALSE(edit.whole);
  EXPECT_EQ(edit.folders, 1u);
  EXPECT_EQ(edit.changes, 1u);
  EXPECT_EQ(entry("a/b/c/d/deep.txt")->version, 2u);
  EXPECT_EQ(entry("a/b/c/d/deep.txt")->hash, sha256_hex("deeper"));

  // A touch (same content) is remembered without a version, as in the
  // whole walk; a removal in the root is a deletion, and the files below
  // the root's other folders stay.
  timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (m.dir / "top3/f.txt").c_str(), times, 0), 0);
  fs::remove(m.dir / "root.txt");
  ScanRound mixed = rounds.run();
  EXPECT_FALSE(mixed.whole);
  EXPECT_EQ(mixed.folders, 2u);
  EXPECT_EQ(mixed.changes, 1u);
  EXPECT_TRUE(entry("root.txt")->deleted);
  EXPECT_EQ(m.ws->state().local.at("top3/f.txt").mtime_ns, json::u128(1'700'000'000) * 1'000'000'000u);
  EXPECT_EQ(entry("top3/f.txt")->version, 1u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(live(fmt::format("top{}/f.txt", i))) << i;
  EXPECT_TRUE(live("a/b/c/d/deep.txt"));
  EXPECT_EQ(m.ws->state().local.size(), 9u);

  // Hidden names raise no listing.
  put(m.dir / "a/.swap", "x");
  EXPECT_EQ(rounds.run().folders, 0u);
}

TEST_F(ScanRoundsTest, NewRemovedAndRenamedFoldersAreSeenByTheNextRound) {
  SKIP_WITHOUT_REPORTS();
  ScanRounds rounds(*m.ws, NO_SAFETY_WALK);
  ASSERT_TRUE(rounds.run().whole);

  // A new folder, then a file in it: the folder is watched from its first
  // round on.
  fs::create_directories(m.dir / "new");
  ScanRound empty = rounds.run();
  EXPECT_FALSE(empty.whole);
  EXPECT_EQ(empty.changes, 0u);
  put(m.dir / "new/x.txt", "x");
  ScanRound file = rounds.run();
  EXPECT_FALSE(file.whole);
  EXPECT_EQ(file.folders, 1u);
  EXPECT_EQ(file.changes, 1u);
  EXPECT_TRUE(live("new/x.txt"));

  // A folder tree made at once is walked whole, and watched below.
  put(m.dir / "made/at/once/y.txt", "y");
  EXPECT_EQ(rounds.run().changes, 1u);
  EXPECT_TRUE(live("made/at/once/y.txt"));
  put(m.dir / "made/at/once/z.txt", "z");
  ScanRound below = rounds.run();
  EXPECT_EQ(below.folders, 1u);
  EXPECT_TRUE(live("made/at/once/z.txt"));

  // A renamed folder: its files are deleted at the old paths and new at the
  // new ones; a later change in it is seen under the new name.
  fs::rename(m.dir / "a/b", m.dir / "a/moved");
  ScanRound renamed = rounds.run();
  EXPECT_FALSE(renamed.whole);
  EXPECT_EQ(renamed.changes, 2u);
  EXPECT_TRUE(entry("a/b/c/d/deep.txt")->deleted);
  EXPECT_TRUE(live("a/moved/c/d/deep.txt"));
  put(m.dir / "a/moved/c/d/deep.txt", "again");
  EXPECT_EQ(rounds.run().changes, 1u);
  EXPECT_EQ(entry("a/moved/c/d/deep.txt")->hash, sha256_hex("again"));

  // A removed folder tree: every file below it is deleted.
  fs::remove_all(m.dir / "made");
  ScanRound removed = rounds.run();
  EXPECT_EQ(removed.changes, 2u);
  EXPECT_TRUE(entry("made/at/once/y.txt")->deleted);
  EXPECT_TRUE(entry("made/at/once/z.txt")->deleted);

  // A folder moved in from outside the workshop.
  put(tmp.path() / "outside/w.txt", "w");
  fs::rename(tmp.path() / "outside", m.dir / "inside");
  EXPECT_EQ(rounds.run().changes, 1u);
  EXPECT_TRUE(live("inside/w.txt"));
}

TEST_F(ScanRoundsTest, AWorkshopFolderReachedThroughALinkIsWatchedItself) {
  SKIP_WITHOUT_REPORTS();
  fs::create_directory_symlink(m.dir, tmp.path() / "linked");
  auto ws = open_workshop(tmp.path() / "linked", tmp.path() / "linked-data", m.key);
  ScanRounds rounds(*ws, NO_SAFETY_WALK);
  ASSERT_TRUE(rounds.run().whole);
  put(m.dir / "root.txt", "changed");
  ScanRound round = rounds.run();
  EXPECT_FALSE(round.whole);
  EXPECT_EQ(round.folders, 1u);
  EXPECT_EQ(round.changes, 1u);
}

TEST_F(ScanRoundsTest, AnOverflowedEventQueueFallsBackToTheWholeWalk) {
  SKIP_WITHOUT_REPORTS();
  std::size_t queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  ScanRounds rounds(*m.ws, NO_SAFETY_WALK);
  ASSERT_TRUE(rounds.run().whole);

  // More events than the queue holds (alternating files, so that none
  // merges with the one before), then a change whose event is lost.
  const std::string one = (m.dir / "top0/f.txt").string(), two = (m.dir / "top1/f.txt").string();
  for (std::size_t i = 0; i <= queue / 2 + 16; ++i) {
    timespec times[2] = {{1'600'000'000, 0}, {static_cast<time_t>(1'600'000'000 + i), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, one.c_str(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, two.c_str(), times, 0), 0);
  }
  put(m.dir / "a/b/c/d/deep.txt", "unreported");
  ScanRound round = rounds.run();
  EXPECT_TRUE(round.whole);
  EXPECT_EQ(round.folders, FOLDERS);
  EXPECT_EQ(round.changes, 1u);
  EXPECT_EQ(entry("a/b/c/d/deep.txt")->hash, sha256_hex("unreported"));

  // Then reports are trusted again.
  put(m.dir / "a/b/c/d/deep.txt", "reported");
  ScanRound next = rounds.run();
  EXPECT_FALSE(next.whole);
  EXPECT_EQ(next.changes, 1u);
}

// Where changes are not reported (another system, the watch limit, no
// watch at all), every round walks the whole folder and sees every change.
struct FallbackCase {
  const char* name;
  std::size_t max_watches;
};

class ScanRoundsFallback : public ScanRoundsTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(ScanRoundsFallback, EveryRoundWalksTheWholeFolderAndSeesEveryChange) {
  ScanRounds rounds(*m.ws, NO_SAFETY_WALK, GetParam().max_watches);
  ASSERT_TRUE(rounds.run().whole);
  // What a round must see, one change each.
  const std::vector<std::function<void()>> changes = {
      [&] { put(m.dir / "a/b/c/d/deep.txt", "edited"); },
      [&] { put(m.dir / "new/deeper/n.txt", "new"); },
      [&] { fs::remove(m.dir / "top5/f.txt"); },
      [&] { fs::rename(m.dir / "top6", m.dir / "top6-renamed"); },
  };
  const std::vector<std::size_t> counts = {1, 1, 1, 2};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    ScanRound round = rounds.run();
    EXPECT_TRUE(round.whole) << i;
    EXPECT_EQ(round.changes, counts[i]) << i;
  }
  EXPECT_EQ(entry("a/b/c/d/deep.txt")->hash, sha256_hex("edited"));
  EXPECT_TRUE(live("new/deeper/n.txt"));
  EXPECT_TRUE(entry("top5/f.txt")->deleted);
  EXPECT_TRUE(entry("top6/f.txt")->deleted);
  EXPECT_TRUE(live("top6-renamed/f.txt"));
}

INSTANTIATE_TEST_SUITE_P(Limits, ScanRoundsFallback,
                         ::testing::Values(FallbackCase{"NoWatchAllowed", 0}, FallbackCase{"AtTheWatchLimit", 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanRoundsTest, TheSafetyWalkSeesWhatNoEventReports) {
  // A file edited through a hard link outside the workshop raises no event
  // in the workshop's folders; the periodic whole walk sees it.
  const auto every = std::chrono::milliseconds(300);
  ScanRounds rounds(*m.ws, every);
  ASSERT_TRUE(rounds.run().whole);
  fs::create_hard_link(m.dir / "a/b/c/d/deep.txt", tmp.path() / "link.txt");
  rounds.run();  // the link's own change of the file's metadata
  {
    std::ofstream out(tmp.path() / "link.txt", std::ios::binary | std::ios::app);
    out << " and more";
  }
  // Seen by the next whole walk, within the interval (and a generous
  // margin for a loaded machine).
  const auto start = std::chrono::steady_clock::now();
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    ScanRound round = rounds.run();
    seen = round.changes == 1;
    if (seen) {
      EXPECT_TRUE(round.whole || !platform::FolderWatch::reports_changes());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(entry("a/b/c/d/deep.txt")->hash, sha256_hex("deep and more"));
}

TEST_F(ScanRoundsTest, AMissingWorkshopFolderFailsEachRoundUntilItIsBack) {
  ScanRounds rounds(*m.ws, NO_SAFETY_WALK);
  ASSERT_TRUE(rounds.run().whole);
  fs::rename(m.dir, tmp.path() / "away");
  EXPECT_THROW(rounds.run(), Error);
  EXPECT_THROW(rounds.run(), Error);
  fs::rename(tmp.path() / "away", m.dir);
  put(m.dir / "back.txt", "back");
  ScanRound back = rounds.run();
  EXPECT_TRUE(back.whole);
  EXPECT_EQ(back.changes, 1u);
  // Nothing was taken for deleted meanwhile.
  EXPECT_TRUE(live("a/b/c/d/deep.txt"));
  EXPECT_TRUE(live("root.txt"));
}

}  // namespace
}  // namespace tervik
