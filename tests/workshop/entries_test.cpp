// Workshop entries: the path rule, signatures, the newer-than rule, the
// digest, the state file's form, trust and approving a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "core/util/hash.hpp"
#include "core/util/json.hpp"
#include "workshop/support.hpp"
#include "tests/support/error_text.hpp"

namespace tervik {
namespace {

using tervik::testing::error_text;
using namespace workshop;
using namespace workshop_test;
using ::testing::HasSubstr;

TEST(WorkshopPathRule, AcceptsAndRefuses) {
  struct Case {
    std::string path;
    std::string error;  // "" when accepted
  };
  const std::string max(MAX_PATH_BYTES, 'a');
  const std::vector<Case> cases = {
      {"a/b.sh", ""},
      {"tools/deploy.sh", ""},
      {"a..b/c", ""},
      {max, ""},
      {max + "a", "invalid path"},
      {"", "invalid path"},
      {"a//b", "invalid path a//b"},
      {"a/", "invalid path a/"},
      {"/a", "invalid path /a"},
      {"./a", "invalid path ./a"},
      {"a/../b", "invalid path a/../b"},
      {".env", "invalid path .env"},
      {"notes/.cache", "invalid path notes/.cache"},
      {"tools/.hidden/x", "invalid path tools/.hidden/x"},
      {"a\\b", "invalid path a\\b"},
      {std::string("a\0b", 3), std::string("invalid path a\0b", 16)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { validate_workshop_path(c.path); }), c.error) << c.path.size();
  }
}

TEST(WorkshopEntries, CanonicalTextAndSignature) {
  SecretKey key = SecretKey::generate();
  MachineId author(key.public_key());
  EXPECT_EQ(canonical_entry_bytes("old.sh", "", 0, false, 4, author, true, 1766112000),
            "old.sh\n\n0\nfalse\n4\n" + author.to_hex() + "\ntrue\n1766112000");

  FileEntry e = sign_workshop_entry(key, "tools/run.sh", sha256_hex("x"), 1, true, 2, false);
  EXPECT_EQ(e.author, author);
  EXPECT_EQ(e.sig.size(), 128u);
  EXPECT_NO_THROW(verify_workshop_entry("tools/run.sh", e));
  // Every signed field counts, the path too.
  EXPECT_EQ(error_text([&] { verify_workshop_entry("tools/other.sh", e); }), "invalid signature");
  FileEntry bigger = e;
  bigger.size = 2;
  EXPECT_EQ(error_text([&] { verify_workshop_entry("tools/run.sh", bigger); }), "invalid signature");
  FileEntry runnable = e;
  runnable.exec = !e.exec;
  EXPECT_EQ(error_text([&] { verify_workshop_entry("tools/run.sh", runnable); }), "invalid signature");
  FileEntry garbled = e;
  garbled.sig = "zz";
  EXPECT_THAT(error_text([&] { verify_workshop_entry("tools/run.sh", garbled); }), HasSubstr("signature is not hex"));
}

TEST(WorkshopEntries, NewerThanRule) {
  std::array<std::uint8_t, 32> low{}, high{};
  low[0] = 0x10;
  high[0] = 0xf0;  // greater as an unsigned byte
  auto entry = [](std::uint64_t version, std::array<std::uint8_t, 32> author, bool deleted = false) {
    FileEntry e;
    e.version = version;
    e.author = MachineId(author);
    e.deleted = deleted;
    e.hash = deleted ? "" : "h";
    return e;
  };
  struct Case {
    FileEntry candidate;
    std::optional<FileEntry> present;
    bool newer;
  };
  const std::vector<Case> cases = {
      {entry(1, low), std::nullopt, true},
      {entry(2, low), entry(1, high), true},
      {entry(1, high), entry(2, low), false},
      {entry(3, high), entry(3, low), true},
      {entry(3, low), entry(3, high), false},
      {entry(3, low), entry(3, low), false},        // equal: never newer, whatever the content
      {entry(4, low, true), entry(3, high), true},  // a deletion replaces an older file
      {entry(4, high), entry(4, low, true), true},  // a file from a greater author replaces a deletion
      {entry(4, low), entry(4, high, true), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(is_newer_entry(c.candidate, c.present ? &*c.present : nullptr), c.newer) << "case " << i;
  }
}

TEST(WorkshopEntries, DigestCoversEveryEntryDeletionsToo) {
  EXPECT_EQ(manifest_digest({}), sha256_hex(""));
  SecretKey key = SecretKey::generate();
  MachineId author(key.public_key());
  Manifest m;
  m.entries["b.sh"] = sign_workshop_entry(key, "b.sh", "abc", 3, false, 2, false);
  m.entries["a/gone"] = sign_workshop_entry(key, "a/gone", "", 0, false, 5, true);
  EXPECT_EQ(manifest_digest(m),
            sha256_hex("a/gone:5:" + author.to_hex() + ":true:\n" + "b.sh:2:" + author.to_hex() + ":false:abc\n"));
  // The time and the signature are not part of it.
  Manifest later = m;
  later.entries["b.sh"].ts += 10;
  EXPECT_EQ(manifest_digest(later), manifest_digest(m));
}

TEST(WorkshopState, FileFormAndRoundTrip) {
  TempDir tmp;
  auto file = tmp.path() / STATE_FILE;
  write_workshop_state(file, State{});
  EXPECT_EQ(slurp(file), "{\n  \"manifest\": {\n    \"entries\": {}\n  },\n  \"local\": {},\n  \"blocked\": {}\n}");

  Machine m(tmp.path(), "m");
  State s;
  s.manifest.entries["t/x.sh"] = sign_workshop_entry(m.key, "t/x.sh", sha256_hex("x"), 1, true, 1, false);
  s.local["t/x.sh"] = {(json::u128(1) << 100) + 7, 1};  // beyond 64 bits, kept exactly
  s.blocked["k.pem"] = "'k.pem' looks like a credentials file";
  write_workshop_state(m.ws->state_path(), s);
  m.reopen();
  EXPECT_EQ(m.ws->state(), s);
}

TEST(WorkshopState, AStateFileMissingAKeyStopsTheOpen) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "data");
  put(tmp.path() / "data" / STATE_FILE, R"({"manifest":{"entries":{}},"local":{}})");
  SecretKey key = SecretKey::generate();
  std::string error = error_text([&] { open_workshop(tmp.path() / "w", tmp.path() / "data", key); });
  EXPECT_THAT(error, HasSubstr("parsing " + (tmp.path() / "data" / STATE_FILE).string()));
  EXPECT_THAT(error, HasSubstr("missing field `blocked`"));
}

TEST(WorkshopState, AWorkshopFolderItMakesIsOnlyItsOwnersWhateverTheMask) {
  TempDir tmp;
  SecretKey key = SecretKey::generate();
  mode_t old = ::umask(0);
  auto ws = open_workshop(tmp.path() / "home" / "Tervik" / "Workshop", tmp.path() / "data", key);
  ::umask(old);
  // Another local user could otherwise drop a script that this machine signs
  // and sends to every member.
  EXPECT_EQ(mode_of(tmp.path() / "home"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "home" / "Tervik"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "home" / "Tervik" / "Workshop"), 0700u);
}

class Approving : public ::testing::Test {
 protected:
  // A script by another machine, on disk as a sync would leave it.
  void receive(const std::string& path, const std::string& content, std::uint64_t version) {
    FileEntry e = sign_workshop_entry(other.key, path, sha256_hex(content), content.size(), true, version, false);
    me.ws->with_state([&](State& s) { s.manifest.entries[path] = e; });
    put(me.dir / path, content, 0644);
  }
  WorkshopSnapshotRecord record(const std::string& path) {
    for (auto& r : snapshot_workshop(*me.ws)) {
      if (r.path == path) return r;
    }
    ADD_FAILURE() << "no record " << path;
    return {};
  }

  TempDir tmp;
  Machine me{tmp.path(), "me"};
  Machine other{tmp.path(), "other"};
};

TEST_F(Approving, AnotherMachinesScriptRunsOnlyAtTheApprovedContent) {
  receive("tools/run.sh", "echo one\n", 1);
  auto r = record("tools/run.sh");
  EXPECT_FALSE(r.trusted);
  EXPECT_TRUE(r.needs_approval);
  ASSERT_EQ(local_pending_approvals(*me.ws).size(), 1u);
  EXPECT_EQ(local_pending_approvals(*me.ws)[0],
            (PendingApproval{"tools/run.sh", other.id(), 1, 9, sha256_hex("echo one\n")}));

  auto approved = approve_workshop_file(*me.ws, "tools/run.sh", sha256_hex("echo one\n"));
  EXPECT_TRUE(approved.trusted);
  EXPECT_FALSE(approved.needs_approval);
  EXPECT_EQ(mode_of(me.dir / "tools/run.sh"), 0755u);
  EXPECT_THAT(slurp(me.ws->approvals_path()), HasSubstr(sha256_hex("echo one\n")));
  EXPECT_TRUE(local_pending_approvals(*me.ws).empty());

  // A new version with other content needs a new approval.
  receive("tools/run.sh", "echo two\n", 2);
  EXPECT_TRUE(record("tools/run.sh").needs_approval);
}

TEST_F(Approving, AnApprovalOfOtherContentIsRefusedAndChangesNothing) {
  receive("tools/run.sh", "echo two\n", 2);
  EXPECT_EQ(error_text([&] { approve_workshop_file(*me.ws, "tools/run.sh", sha256_hex("echo one\n")); }),
            "tools/run.sh has changed since it was reviewed (now version 2); review it again");
  EXPECT_TRUE(record("tools/run.sh").needs_approval);
  EXPECT_EQ(mode_of(me.dir / "tools/run.sh"), 0644u);
  EXPECT_FALSE(fs::exists(me.ws->approvals_path()));
}

TEST_F(Approving, BytesOnDiskMustBeTheApprovedOnes) {
  receive("tools/run.sh", "echo one\n", 1);
  put(me.dir / "tools/run.sh", "rm -rf ~\n", 0644);  // changed behind the manifest's back
  EXPECT_EQ(error_text([&] { approve_workshop_file(*me.ws, "tools/run.sh"); }),
            "tools/run.sh on disk differs from version 1; review it again");
  EXPECT_EQ(mode_of(me.dir / "tools/run.sh"), 0644u);
  EXPECT_TRUE(record("tools/run.sh").needs_approval);
}

TEST_F(Approving, OnlyLiveFilesCanBeApproved) {
  EXPECT_EQ(error_text([&] { approve_workshop_file(*me.ws, "tools/none.sh"); }), "no workshop file tools/none.sh");
  me.ws->with_state([&](State& s) {
    s.manifest.entries["old.sh"] = sign_workshop_entry(other.key, "old.sh", "", 0, false, 3, true);
  });
  EXPECT_EQ(error_text([&] { approve_workshop_file(*me.ws, "old.sh"); }), "no workshop file old.sh");
  EXPECT_EQ(error_text([&] { approve_workshop_file(*me.ws, "a/../b"); }), "invalid path a/../b");
}

TEST_F(Approving, OwnFilesAreTrusted) {
  FileEntry e = sign_workshop_entry(me.key, "mine.sh", sha256_hex("x"), 1, true, 1, false);
  me.ws->with_state([&](State& s) { s.manifest.entries["mine.sh"] = e; });
  auto r = record("mine.sh");
  EXPECT_TRUE(r.trusted);
  EXPECT_FALSE(r.needs_approval);
}

}  // namespace
}  // namespace tervik
