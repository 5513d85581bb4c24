// Pulling from another machine: selection of valid newer entries, received
// files and deletions, trust of received scripts, the secret guard on
// arrival, serving files, and files written only through real folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/error.hpp"
#include "core/util/hash.hpp"
#include "core/workshop/history.hpp"
#include "core/workshop/scan.hpp"
#include "core/workshop/sync.hpp"
#include "workshop/support.hpp"
#include "tests/support/error_text.hpp"

namespace tervik {
namespace {

using tervik::testing::error_text;
namespace asio = boost::asio;
using namespace workshop;
using namespace workshop_test;
using ::testing::HasSubstr;

class Syncing : public ::testing::Test {
 protected:
  // Pulls what `from` has into `to`, the way the peer protocol carries it.
  PullOutcome pull(Machine& to, Machine& from) {
    auto source_ws = from.ws;
    PullSource source{[source_ws]() -> boost::asio::awaitable<Manifest> { co_return clone_manifest(*source_ws); },
                      [source_ws](std::string path, std::string hash) -> boost::asio::awaitable<FileReply> {
                        try {
                          co_return FileReply(read_file_for_peer(*source_ws, path, hash));
                        } catch (const Error& e) {
                          co_return FileReply(FileRefused{e.text()});
                        }
                      },
                      "peer"};
    IsMember is_member = [this](const MachineId& id) { return members.count(id) > 0; };
    auto ws = to.ws;
    return run_to_end(rt, [&] { return pull_workshop(ws, source, is_member); });
  }
  std::optional<FileEntry> entry(Machine& on, const std::string& path) {
    auto s = on.ws->state();
    auto it = s.manifest.entries.find(path);
    if (it == s.manifest.entries.end()) return std::nullopt;
    return it->second;
  }
  bool needs_approval(Machine& on, const std::string& path) {
    for (auto& r : snapshot_workshop(*on.ws)) {
      if (r.path == path) return r.needs_approval;
    }
    return false;
  }

  Runtime rt{2, 2};
  TempDir tmp;
  Machine a{tmp.path(), "a"};
  Machine b{tmp.path(), "b"};
  Machine c{tmp.path(), "c"};
  std::set<MachineId> members{a.id(), b.id(), c.id()};
};

TEST_F(Syncing, AFileWrittenOnOneAppearsOnTheOther) {
  put(a.dir / "notes/todo.md", "buy milk\n");
  ASSERT_EQ(scan_workshop(*a.ws), 1u);
  auto outcome = pull(b, a);
  EXPECT_EQ(outcome.files, 1u);
  EXPECT_EQ(slurp(b.dir / "notes/todo.md"), "buy milk\n");
  EXPECT_EQ(mode_of(b.dir / "notes/todo.md"), 0644u);
  EXPECT_EQ(entry(b, "notes/todo.md"), entry(a, "notes/todo.md"));
  EXPECT_EQ(workshop_digest(*b.ws), workshop_digest(*a.ws));
  // The written file counts as seen: the next scan makes no version of it.
  EXPECT_EQ(scan_workshop(*b.ws), 0u);
  // And a second pull has nothing to do.
  EXPECT_EQ(pull(b, a).files, 0u);
  // It survives a restart.
  b.reopen();
  EXPECT_EQ(workshop_digest(*b.ws), workshop_digest(*a.ws));
}

TEST_F(Syncing, AScriptFromAnotherMachineRunsOnlyAfterApprovalOfThatContent) {
  put(a.dir / "tools/deploy.sh", "#!/bin/sh\necho v1\n", 0755);
  ASSERT_EQ(scan_workshop(*a.ws), 1u);
  pull(b, a);
  EXPECT_EQ(mode_of(b.dir / "tools/deploy.sh"), 0644u);
  EXPECT_TRUE(needs_approval(b, "tools/deploy.sh"));

  approve_workshop_file(*b.ws, "tools/deploy.sh", sha256_hex("#!/bin/sh\necho v1\n"));
  EXPECT_EQ(mode_of(b.dir / "tools/deploy.sh"), 0755u);
  EXPECT_FALSE(needs_approval(b, "tools/deploy.sh"));

  // A newer version with the approved content keeps running; one with new
  // content lands without its execute bit until it is approved again.
  fs::remove(a.dir / "tools/deploy.sh");
  ASSERT_EQ(scan_workshop(*a.ws), 1u);
  put(a.dir / "tools/deploy.sh", "#!/bin/sh\necho v1\n", 0755);
  ASSERT_EQ(scan_workshop(*a.ws), 1u);
  pull(b, a);
  EXPECT_EQ(entry(b, "tools/deploy.sh")->version, 3u);
  EXPECT_EQ(mode_of(b.dir / "tools/deploy.sh"), 0755u);

  put(a.dir / "tools/deploy.sh", "#!/bin/sh\necho v2 does something else\n", 0755);
  ASSERT_EQ(scan_workshop(*a.ws), 1u);
  pull(b, a);
  EXPECT_EQ(slurp(b.dir / "tools/deploy.sh"), "#!/bin/sh\necho v2 does something else\n");
  EXPECT_EQ(mode_of(b.dir / "tools/deploy.sh"), 0644u);
  EXPECT_TRUE(needs_approval(b, "tools/deploy.sh"));
}

TEST_F(Syncing, DeletionsPropagateWithAHistoryCopy) {
  put(a.dir / "old.txt", "bye");
  scan_workshop(*a.ws);
  pull(b, a);
  ASSERT_TRUE(fs::exists(b.dir / "old.txt"));
  fs::remove(a.dir / "old.txt");
  scan_workshop(*a.ws);
  auto outcome = pull(b, a);
  EXPECT_EQ(outcome.deletions, 1u);
  EXPECT_FALSE(fs::exists(b.dir / "old.txt"));
  EXPECT_TRUE(entry(b, "old.txt")->deleted);
  auto history = list_history(*b.ws, "old.txt");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].label, "v1-" + sha256_hex("bye").substr(0, 8));
  EXPECT_EQ(slurp(b.ws->history_dir() / "old.txt" / history[0].id), "bye");

  // A machine that never had the file records the deletion only.
  pull(c, a);
  EXPECT_TRUE(entry(c, "old.txt")->deleted);
  EXPECT_TRUE(list_history(*c.ws, "old.txt").empty());
}

TEST_F(Syncing, AFileTakesThePlaceOfAFolderOfTheSameName) {
  put(a.dir / "swap/inner/one.txt", "1");
  put(a.dir / "swap/two.txt", "2");
  scan_workshop(*a.ws);
  pull(b, a);
  ASSERT_EQ(slurp(b.dir / "swap/two.txt"), "2");

  // On a the folder becomes a file: one pull brings the file in its place.
  fs::remove_all(a.dir / "swap");
  put(a.dir / "swap", "now a file");
  ASSERT_EQ(scan_workshop(*a.ws), 3u);
  auto outcome = pull(b, a);
  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_EQ(outcome.files, 1u);
  EXPECT_EQ(outcome.deletions, 2u);
  EXPECT_EQ(slurp(b.dir / "swap"), "now a file");
  EXPECT_EQ(workshop_digest(*b.ws), workshop_digest(*a.ws));

  // And back into a folder.
  fs::remove(a.dir / "swap");
  put(a.dir / "swap/again.txt", "3");
  scan_workshop(*a.ws);
  outcome = pull(b, a);
  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_EQ(slurp(b.dir / "swap/again.txt"), "3");
  EXPECT_EQ(workshop_digest(*b.ws), workshop_digest(*a.ws));
}

TEST_F(Syncing, AFolderThatStillHoldsLocalFilesIsNotReplaced) {
  put(a.dir / "kit/run.txt", "x");
  scan_workshop(*a.ws);
  pull(b, a);
  put(b.dir / "kit/.DS_Store", "local only");
  fs::remove_all(a.dir / "kit");
  put(a.dir / "kit", "a file");
  scan_workshop(*a.ws);
  EXPECT_EQ(pull(b, a).failed, 1u);
  EXPECT_EQ(slurp(b.dir / "kit/.DS_Store"), "local only");
  EXPECT_FALSE(entry(b, "kit").has_value());
  auto e = entry(a, "kit");
  EXPECT_EQ(error_text([&] { apply_received_file(*b.ws, "kit", *e, "a file"); }),
            "cannot put kit in place: a folder of that name here holds files");
}

TEST_F(Syncing, OnlyValidEntriesOfMembersAreTakenOver) {
  put(a.dir / "ok.txt", "fine");
  put(a.dir / "forged.txt", "forged");
  put(a.dir / "stranger.txt", "from outside");
  scan_workshop(*a.ws);
  SecretKey stranger = SecretKey::generate();
  a.ws->with_state([&](State& s) {
    s.manifest.entries["forged.txt"].size += 1;  // no longer what the author signed
    s.manifest.entries["stranger.txt"] =
        sign_workshop_entry(stranger, "stranger.txt", sha256_hex("from outside"), 12, false, 9, false);
  });
  auto outcome = pull(b, a);
  EXPECT_EQ(outcome.files, 1u);
  EXPECT_TRUE(entry(b, "ok.txt"));
  EXPECT_FALSE(entry(b, "forged.txt"));
  EXPECT_FALSE(entry(b, "stranger.txt"));
  EXPECT_FALSE(fs::exists(b.dir / "stranger.txt"));

  EXPECT_THAT(
      error_text([&] { check_received_entry("x", *entry(a, "stranger.txt"), [](const MachineId&) { return false; }); }),
      HasSubstr("is not a member of the circle"));
}

TEST_F(Syncing, EqualVersionsResolveToTheGreaterAuthorEverywhere) {
  put(a.dir / "same.txt", "from a");
  put(b.dir / "same.txt", "from b");
  scan_workshop(*a.ws);
  scan_workshop(*b.ws);
  pull(a, b);
  pull(b, a);
  Machine& winner = a.id().bytes() > b.id().bytes() ? a : b;
  std::string expected = &winner == &a ? "from a" : "from b";
  EXPECT_EQ(slurp(a.dir / "same.txt"), expected);
  EXPECT_EQ(slurp(b.dir / "same.txt"), expected);
  EXPECT_EQ(workshop_digest(*a.ws), workshop_digest(*b.ws));
  // The overwritten copy went to the history first.
  Machine& loser = &winner == &a ? b : a;
  EXPECT_FALSE(list_history(*loser.ws, "same.txt").empty());
}

TEST_F(Syncing, ReceivedFilesAreCheckedBeforeAnythingIsWritten) {
  SecretKey key = a.key.clone();
  FileEntry e = sign_workshop_entry(key, "n.txt", sha256_hex("expected"), 8, false, 1, false);
  EXPECT_EQ(error_text([&] { apply_received_file(*b.ws, "n.txt", e, "other!!!"); }), "content hash mismatch for n.txt");
  const std::string secret = "key: AKIAIOSFODNN7EXAMPLE";
  FileEntry s = sign_workshop_entry(key, "cfg.txt", sha256_hex(secret), secret.size(), false, 1, false);
  EXPECT_EQ(error_text([&] { apply_received_file(*b.ws, "cfg.txt", s, secret); }),
            "refusing cfg.txt from " + a.id().short_id() + ": contains what looks like a AWS access key");
  EXPECT_FALSE(fs::exists(b.dir / "cfg.txt"));
  EXPECT_TRUE(b.ws->state().blocked.empty());

  FileEntry v2 = sign_workshop_entry(key, "n.txt", sha256_hex("two"), 3, false, 2, false);
  FileEntry v1 = sign_workshop_entry(key, "n.txt", sha256_hex("one"), 3, false, 1, false);
  apply_received_file(*b.ws, "n.txt", v2, "two");
  EXPECT_EQ(error_text([&] { apply_received_file(*b.ws, "n.txt", v1, "one"); }), "stale version of n.txt");
  FileEntry d1 = sign_workshop_entry(key, "n.txt", "", 0, false, 1, true);
  EXPECT_EQ(error_text([&] { apply_received_deletion(*b.ws, "n.txt", d1); }), "stale deletion of n.txt");
  EXPECT_EQ(slurp(b.dir / "n.txt"), "two");
}

TEST_F(Syncing, APeerSecretIsNeverTakenAndTriedAgainEachPull) {
  // A writes the secret past its own guard (another build, say).
  const std::string secret = "-----BEGIN PRIVATE KEY-----\n";
  a.ws->with_state([&](State& s) {
    s.manifest.entries["k.txt"] =
        sign_workshop_entry(a.key, "k.txt", sha256_hex(secret), secret.size(), false, 1, false);
  });
  put(a.dir / "k.txt", secret);
  EXPECT_EQ(pull(b, a).failed, 1u);
  EXPECT_EQ(pull(b, a).failed, 1u);
  EXPECT_FALSE(fs::exists(b.dir / "k.txt"));
  EXPECT_FALSE(entry(b, "k.txt"));
}

TEST_F(Syncing, ServingAFileChecksTheEntryAndTheDisk) {
  put(a.dir / "s.txt", "served");
  scan_workshop(*a.ws);
  const std::string hash = sha256_hex("served");
  EXPECT_EQ(read_file_for_peer(*a.ws, "s.txt", hash), "served");
  EXPECT_EQ(error_text([&] { read_file_for_peer(*a.ws, "none.txt", hash); }), "unknown file none.txt");
  EXPECT_EQ(error_text([&] { read_file_for_peer(*a.ws, "s.txt", sha256_hex("old")); }), "s.txt has changed");
  EXPECT_EQ(error_text([&] { read_file_for_peer(*a.ws, "../x", hash); }), "invalid path ../x");
  put(a.dir / "s.txt", "edited, not scanned yet");
  EXPECT_EQ(error_text([&] { read_file_for_peer(*a.ws, "s.txt", hash); }), "s.txt has changed on disk");

  // The puller logs the refusal and keeps what it has.
  auto outcome = pull(b, a);
  EXPECT_EQ(outcome.failed, 1u);
  EXPECT_FALSE(entry(b, "s.txt"));
}

TEST_F(Syncing, ASymlinkedFolderOnTheReceiverIsNotWrittenThrough) {
  put(a.dir / "tools/run.sh", "echo safe\n");
  put(a.dir / "tools/gone.sh", "echo bye\n");
  scan_workshop(*a.ws);
  // B's tools folder points outside its workshop.
  fs::path outside = tmp.path() / "outside";
  put(outside / "gone.sh", "do not delete me");
  fs::create_directory_symlink(outside, b.dir / "tools");
  auto outcome = pull(b, a);
  EXPECT_EQ(outcome.files, 0u);
  EXPECT_EQ(outcome.failed, 2u);
  EXPECT_FALSE(fs::exists(outside / "run.sh"));
  EXPECT_EQ(slurp(outside / "gone.sh"), "do not delete me");
  EXPECT_EQ(error_text([&] { apply_received_file(*b.ws, "tools/run.sh", *entry(a, "tools/run.sh"), "echo safe\n"); }),
            "tools/run.sh is reached through the symbolic link tools");

  // Deletions do not go through the link either.
  fs::remove(a.dir / "tools/gone.sh");
  scan_workshop(*a.ws);
  EXPECT_EQ(error_text([&] { apply_received_deletion(*b.ws, "tools/gone.sh", *entry(a, "tools/gone.sh")); }),
            "tools/gone.sh is reached through the symbolic link tools");
  EXPECT_EQ(slurp(outside / "gone.sh"), "do not delete me");

  // A link in place of the file itself is not replaced or followed.
  fs::remove(b.dir / "tools");
  fs::create_directories(b.dir / "tools");
  fs::create_symlink(outside / "gone.sh", b.dir / "tools/run.sh");
  EXPECT_EQ(error_text([&] { apply_received_file(*b.ws, "tools/run.sh", *entry(a, "tools/run.sh"), "echo safe\n"); }),
            "tools/run.sh is reached through the symbolic link tools/run.sh");
  EXPECT_EQ(slurp(outside / "gone.sh"), "do not delete me");
}

TEST_F(Syncing, RepliesThatComeBackOutOfOrderAreAppliedInPathOrder) {
  for (int i = 0; i < 20; ++i) put(a.dir / ("f" + std::to_string(100 + i) + ".txt"), std::to_string(i));
  scan_workshop(*a.ws);
  fs::remove(a.dir / "f105.txt");
  scan_workshop(*a.ws);  // a deletion among the files
  auto source_ws = a.ws;
  std::vector<std::string> asked;
  std::mutex asked_mutex;
  PullSource source{[source_ws]() -> boost::asio::awaitable<Manifest> { co_return clone_manifest(*source_ws); },
                    [&, source_ws](std::string path, std::string hash) -> boost::asio::awaitable<FileReply> {
                      {
                        std::lock_guard l(asked_mutex);
                        asked.push_back(path);
                      }
                      // Later paths answer sooner.
                      int n = std::stoi(path.substr(1, 3)) - 100;
                      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(40 - 2 * n));
                      co_await t.async_wait(asio::use_awaitable);
                      co_return FileReply(read_file_for_peer(*source_ws, path, hash));
                    },
                    "peer"};
  IsMember is_member = [this](const MachineId& id) { return members.count(id) > 0; };
  auto ws = b.ws;
  auto outcome = run_to_end(rt, [&] { return pull_workshop(ws, source, is_member); });
  EXPECT_EQ(outcome.files, 19u);
  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_EQ(asked.size(), 19u);
  EXPECT_EQ(workshop_digest(*b.ws), workshop_digest(*a.ws));
  EXPECT_EQ(slurp(b.dir / "f119.txt"), "19");
}

TEST_F(Syncing, ABatchPutsItsUpdatesInPlaceInOrderAndLeavesNothingStaged) {
  SecretKey key = a.key.clone();
  FileEntry newer = sign_workshop_entry(key, "n.txt", sha256_hex("two"), 3, false, 2, false);
  apply_received_file(*b.ws, "n.txt", newer, "two");
  std::vector<ReadyUpdate> batch;
  batch.push_back(prepare_received_file(
      *b.ws, "x/one.txt", sign_workshop_entry(key, "x/one.txt", sha256_hex("1"), 1, false, 1, false), "1"));
  batch.push_back(prepare_received_file(
      *b.ws, "n.txt", sign_workshop_entry(key, "n.txt", sha256_hex("one"), 3, false, 1, false), "one"));
  batch.push_back(prepare_received_deletion("n.txt", sign_workshop_entry(key, "n.txt", "", 0, false, 3, true)));
  batch.push_back(prepare_received_file(
      *b.ws, "x/two.txt", sign_workshop_entry(key, "x/two.txt", sha256_hex("2"), 1, false, 1, false), "2"));
  auto done = commit_received_updates(*b.ws, batch);
  EXPECT_EQ(done.files, 2u);
  EXPECT_EQ(done.deletions, 1u);
  ASSERT_EQ(done.failures.size(), 1u);
  EXPECT_EQ(done.failures[0].text(), "stale version of n.txt");
  EXPECT_EQ(slurp(b.dir / "x/one.txt"), "1");
  EXPECT_EQ(slurp(b.dir / "x/two.txt"), "2");
  EXPECT_FALSE(fs::exists(b.dir / "n.txt"));
  batch.clear();
  // Nothing is left in the incoming folder, and a restart finds the batch.
  EXPECT_TRUE(fs::is_empty(b.dir / INCOMING_DIR));
  auto state = b.ws->state();
  b.reopen();
  EXPECT_EQ(b.ws->state(), state);
}

TEST_F(Syncing, StagedFilesThatAreNotPutInPlaceGoAway) {
  SecretKey key = a.key.clone();
  {
    auto ready = prepare_received_file(*b.ws, "t.txt",
                                       sign_workshop_entry(key, "t.txt", sha256_hex("t"), 1, false, 1, false), "t");
    EXPECT_FALSE(fs::is_empty(b.dir / INCOMING_DIR));
  }
  EXPECT_TRUE(fs::is_empty(b.dir / INCOMING_DIR));
  // What a stopped daemon left there is cleared when the workshop opens.
  put(b.dir / INCOMING_DIR / "in-1-1", "half a file");
  b.reopen();
  EXPECT_TRUE(fs::is_empty(b.dir / INCOMING_DIR));
  EXPECT_EQ(scan_workshop(*b.ws), 0u);  // never taken for a workshop file
}

// A peer that accepts a request and never answers (the wait honours
// cancellation, as a transport read does).
boost::asio::awaitable<void> never_answer(std::atomic<int>& ended) {
  struct Ended {
    std::atomic<int>& n;
    ~Ended() { ++n; }
  } on_end{ended};
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await t.async_wait(asio::use_awaitable);
}

TEST_F(Syncing, APeerThatNeverSendsAFileEndsThePullAfterTheLimitAndLaterPullsWork) {
  // More files than requests on the way at once: f101 never comes.
  for (int i = 0; i < 20; ++i) put(a.dir / ("f" + std::to_string(100 + i) + ".txt"), std::to_string(i));
  scan_workshop(*a.ws);
  auto source_ws = a.ws;
  std::atomic<int> ended{0};
  std::atomic<bool> answering{false};
  PullSource source{[source_ws]() -> boost::asio::awaitable<Manifest> { co_return clone_manifest(*source_ws); },
                    [&, source_ws](std::string path, std::string hash) -> boost::asio::awaitable<FileReply> {
                      if (path == "f101.txt" && !answering) co_await never_answer(ended);
                      co_return FileReply(read_file_for_peer(*source_ws, path, hash));
                    },
                    "peer-a", MANIFEST_FETCH_LIMIT, std::chrono::seconds(3)};
  IsMember is_member = [this](const MachineId& id) { return members.count(id) > 0; };
  auto ws = b.ws;
  auto started = std::chrono::steady_clock::now();
  auto outcome = run_to_end(rt, [&] { return pull_workshop(ws, source, is_member); });
  // Ends after about the limit, not the peer's day-long silence.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(2));
  EXPECT_EQ(ended.load(), 1);  // the stuck request was ended, not left behind
  // What was on the way with it arrived (the window of eight from f101 on
  // and f100); nothing more was asked for.
  static_assert(FETCH_WINDOW_FILES == 8);
  EXPECT_EQ(outcome.files, 8u);
  EXPECT_EQ(outcome.failed, 12u);
  EXPECT_EQ(slurp(b.dir / "f108.txt"), "8");
  EXPECT_FALSE(fs::exists(b.dir / "f101.txt"));
  EXPECT_FALSE(fs::exists(b.dir / "f109.txt"));
  EXPECT_FALSE(entry(b, "f101.txt"));
  // Once the peer answers again, the next pull brings the rest.
  answering = true;
  outcome = run_to_end(rt, [&] { return pull_workshop(ws, source, is_member); });
  EXPECT_EQ(outcome.files, 12u);
  EXPECT_EQ(outcome.failed, 0u);
  EXPECT_EQ(slurp(b.dir / "f101.txt"), "1");
  EXPECT_EQ(workshop_digest(*b.ws), workshop_digest(*a.ws));
}

TEST_F(Syncing, AManifestThatNeverArrivesEndsThePullWithTheLimitAndThePeer) {
  put(a.dir / "a.txt", "first");
  scan_workshop(*a.ws);
  std::atomic<int> ended{0};
  PullSource source{
      [&]() -> boost::asio::awaitable<Manifest> {
        co_await never_answer(ended);
        co_return Manifest{};
      },
      [](std::string, std::string) -> boost::asio::awaitable<FileReply> { co_return FileReply(FileRefused{"unused"}); },
      "peer-a", std::chrono::seconds(1), FILE_FETCH_LIMIT};
  IsMember is_member = [this](const MachineId& id) { return members.count(id) > 0; };
  auto ws = b.ws;
  EXPECT_EQ(error_text([&] { run_to_end(rt, [&] { return pull_workshop(ws, source, is_member); }); }),
            "timed out after 1 s waiting for the workshop manifest of peer-a");
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(pull(b, a).files, 1u);
  EXPECT_EQ(workshop_digest(*b.ws), workshop_digest(*a.ws));
}

}  // namespace
}  // namespace tervik
