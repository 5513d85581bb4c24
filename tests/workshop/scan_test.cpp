// The workshop scan: new versions, unchanged files, the size limit and the
// secret guard, hidden names and links, deletions, and files or folders
// that cannot be read.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/hash.hpp"
#include "core/util/json.hpp"
#include "core/workshop/history.hpp"
#include "core/workshop/scan.hpp"
#include "core/workshop/sync.hpp"
#include "workshop/support.hpp"

namespace tervik {
namespace {

using namespace workshop;
using namespace workshop_test;
using ::testing::ElementsAre;

class Scanning : public ::testing::Test {
 protected:
  std::size_t scan() { return scan_workshop(*m.ws); }
  std::optional<FileEntry> entry(const std::string& path) {
    auto s = m.ws->state();
    auto it = s.manifest.entries.find(path);
    if (it == s.manifest.entries.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> blocked() { return m.ws->state().blocked; }
  void set_mtime(const fs::path& p, time_t secs) {
    timespec times[2] = {{secs, 0}, {secs, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
  void sized(const fs::path& p, off_t size) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  TempDir tmp;
  Machine m{tmp.path(), "m"};
};

TEST_F(Scanning, NewFileBecomesSignedVersionOneWithHistoryAndApproval) {
  put(m.dir / "tools/run.sh", "#!/bin/sh\necho hi\n", 0755);
  EXPECT_EQ(scan(), 1u);
  auto e = entry("tools/run.sh");
  ASSERT_TRUE(e);
  const std::string hash = sha256_hex("#!/bin/sh\necho hi\n");
  EXPECT_EQ(e->version, 1u);
  EXPECT_TRUE(e->exec);
  EXPECT_FALSE(e->deleted);
  EXPECT_EQ(e->author, m.id());
  EXPECT_EQ(e->hash, hash);
  EXPECT_EQ(e->size, 18u);
  EXPECT_NO_THROW(verify_workshop_entry("tools/run.sh", *e));
  EXPECT_EQ(m.ws->approvals().at("tools/run.sh"), hash);

  auto history = list_history(*m.ws, "tools/run.sh");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].label, "v1-" + hash.substr(0, 8));
  EXPECT_EQ(history[0].size, 18u);

  // Both files were written, and read back to the same state.
  auto state = m.ws->state();
  m.reopen();
  EXPECT_EQ(m.ws->state(), state);
  EXPECT_EQ(m.ws->approvals().at("tools/run.sh"), hash);
}

TEST_F(Scanning, UnchangedAndTouchedFilesMakeNoVersion) {
  put(m.dir / "a.txt", "one");
  ASSERT_EQ(scan(), 1u);
  const std::string state_text = slurp(m.ws->state_path());
  EXPECT_EQ(scan(), 0u);

  // Touched: the new time is remembered in memory only; nothing is written.
  set_mtime(m.dir / "a.txt", 1'700'000'000);
  EXPECT_EQ(scan(), 0u);
  EXPECT_EQ(m.ws->state().local.at("a.txt").mtime_ns, json::u128(1'700'000'000) * 1'000'000'000u);
  EXPECT_EQ(slurp(m.ws->state_path()), state_text);
  EXPECT_EQ(entry("a.txt")->version, 1u);

  // Same size and time: not read again, so even other bytes go unnoticed.
  put(m.dir / "a.txt", "two");
  set_mtime(m.dir / "a.txt", 1'700'000'000);
  EXPECT_EQ(scan(), 0u);
  // A real change is seen.
  set_mtime(m.dir / "a.txt", 1'700'000'001);
  EXPECT_EQ(scan(), 1u);
  EXPECT_EQ(entry("a.txt")->version, 2u);
  EXPECT_EQ(entry("a.txt")->hash, sha256_hex("two"));
}

TEST_F(Scanning, SizeLimitIsTwentyFiveMebibytes) {
  sized(m.dir / "big.bin", static_cast<off_t>(MAX_FILE_BYTES) + 1);
  sized(m.dir / "edge.bin", static_cast<off_t>(MAX_FILE_BYTES));
  EXPECT_EQ(scan(), 1u);
  EXPECT_TRUE(entry("edge.bin"));
  EXPECT_FALSE(entry("big.bin"));
  EXPECT_EQ(blocked(), (std::map<std::string, std::string>{{"big.bin", "larger than 25 MB"}}));
  EXPECT_FALSE(m.ws->state().local.count("big.bin"));
  EXPECT_EQ(scan(), 0u);
  EXPECT_EQ(blocked().size(), 1u);
}

TEST_F(Scanning, SecretsStayLocalUntilRemoved) {
  put(m.dir / "keys/deploy.PEM", "not even a key");
  put(m.dir / "notes/token.txt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N");
  EXPECT_EQ(scan(), 0u);
  EXPECT_EQ(blocked(),
            (std::map<std::string, std::string>{{"keys/deploy.PEM", "'deploy.pem' looks like a credentials file"},
                                                {"notes/token.txt", "contains what looks like a JSON web token"}}));
  EXPECT_TRUE(m.ws->state().manifest.entries.empty());
  EXPECT_FALSE(fs::exists(m.ws->state_path()));  // nothing recorded, nothing written

  // A file that was shared and then gets a secret keeps its last version
  // until the secret is gone again, then goes on from there.
  put(m.dir / "notes/a.md", "v1");
  ASSERT_EQ(scan(), 1u);
  put(m.dir / "notes/a.md", "password = \"hunter2hunter2\"");
  set_mtime(m.dir / "notes/a.md", 1'700'000'100);
  EXPECT_EQ(scan(), 0u);
  EXPECT_EQ(blocked().at("notes/a.md"), "contains what looks like a hard-coded credential");
  EXPECT_EQ(entry("notes/a.md")->hash, sha256_hex("v1"));
  put(m.dir / "notes/a.md", "password comes from the environment");
  set_mtime(m.dir / "notes/a.md", 1'700'000'200);
  EXPECT_EQ(scan(), 1u);
  EXPECT_EQ(entry("notes/a.md")->version, 2u);
  EXPECT_FALSE(blocked().count("notes/a.md"));

  // A blocked file that goes away leaves no trace and no deletion entry.
  fs::remove(m.dir / "keys/deploy.PEM");
  EXPECT_EQ(scan(), 0u);
  EXPECT_FALSE(blocked().count("keys/deploy.PEM"));
  EXPECT_FALSE(entry("keys/deploy.PEM"));
}

TEST_F(Scanning, HiddenNamesAndLinksAreNotWorkshopFiles) {
  put(m.dir / ".hidden.sh", "x");
  put(m.dir / ".git/config", "x");
  put(m.dir / "tools/.cache/x", "x");
  put(m.dir / "tools/seen.sh", "x");
  put(tmp.path() / "outside/secret-notes.txt", "outside");
  fs::create_symlink(tmp.path() / "outside/secret-notes.txt", m.dir / "link.txt");
  fs::create_directory_symlink(tmp.path() / "outside", m.dir / "linked");
  ::mkfifo((m.dir / "pipe").c_str(), 0644);
  EXPECT_EQ(scan(), 1u);
  std::vector<std::string> paths;
  for (auto& [p, e] : m.ws->state().manifest.entries) paths.push_back(p);
  EXPECT_THAT(paths, ElementsAre("tools/seen.sh"));
}

TEST_F(Scanning, DeletionIsTheNextVersion) {
  put(m.dir / "a/b.txt", "x");
  put(m.dir / "a/c.txt", "y");
  ASSERT_EQ(scan(), 2u);
  fs::remove(m.dir / "a/b.txt");
  EXPECT_EQ(scan(), 1u);
  auto e = entry("a/b.txt");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->deleted);
  EXPECT_EQ(e->version, 2u);
  EXPECT_EQ(e->hash, "");
  EXPECT_EQ(e->size, 0u);
  EXPECT_NO_THROW(verify_workshop_entry("a/b.txt", *e));
  EXPECT_FALSE(m.ws->state().local.count("a/b.txt"));
  EXPECT_EQ(scan(), 0u);

  // Created again: the version after the deletion.
  put(m.dir / "a/b.txt", "back");
  EXPECT_EQ(scan(), 1u);
  EXPECT_EQ(entry("a/b.txt")->version, 3u);
  EXPECT_FALSE(entry("a/b.txt")->deleted);
}

TEST_F(Scanning, RepeatedScansOfAnUnchangedTreeKeepEveryFileAndBlock) {
  for (int f = 0; f < 4; ++f) {
    for (int i = 0; i < 30; ++i) put(m.dir / fmt::format("f{}/sub/file{}.txt", f, i), fmt::format("{}-{}", f, i));
  }
  put(m.dir / "f1/token.txt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N");
  sized(m.dir / "f2/big.bin", static_cast<off_t>(MAX_FILE_BYTES) + 1);
  ASSERT_EQ(scan(), 120u);
  const State first = m.ws->state();
  ASSERT_EQ(first.blocked.size(), 2u);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(scan(), 0u);
    EXPECT_EQ(m.ws->state(), first);
  }

  // A whole folder goes: exactly its files become deletions, the blocked
  // file in it is forgotten, and everything else stays as it was.
  fs::remove_all(m.dir / "f1");
  EXPECT_EQ(scan(), 30u);
  State after = m.ws->state();
  for (const auto& [path, e] : after.manifest.entries) {
    EXPECT_EQ(e.deleted, path.starts_with("f1/")) << path;
    EXPECT_EQ(after.local.count(path), path.starts_with("f1/") ? 0u : 1u) << path;
  }
  EXPECT_EQ(after.blocked, (std::map<std::string, std::string>{{"f2/big.bin", "larger than 25 MB"}}));
  EXPECT_EQ(scan(), 0u);
  EXPECT_EQ(m.ws->state(), after);
}

TEST_F(Scanning, AMissingWorkshopFolderFailsInsteadOfDeletingEverything) {
  put(m.dir / "a.txt", "x");
  ASSERT_EQ(scan(), 1u);
  fs::rename(m.dir, tmp.path() / "moved");
  EXPECT_THROW(scan(), Error);
  EXPECT_FALSE(entry("a.txt")->deleted);
}

// Runs `scan` as an unprivileged user when the tests run as root, so that
// permission bits keep a file from being read.
std::string scan_without_privileges(Machine& m, const std::function<std::string()>& scan) {
  if (::geteuid() != 0) return scan();
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      out = "could not drop privileges";
    } else {
      try {
        out = scan();
      } catch (const std::exception& e) {
        out = std::string("scan failed: ") + e.what();
      }
    }
    [[maybe_unused]] auto n = ::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  (void)m;
  return out;
}

TEST_F(Scanning, AnUnreadableFileIsBlockedAndTheScanGoesOn) {
  put(m.dir / "a.txt", "a");
  put(m.dir / "locked.txt", "secret-ish", 0000);
  put(m.dir / "z/last.txt", "z");
  put(m.dir / "closed/inside.txt", "i");
  // The unprivileged scan must be able to write the state and the history.
  for (const auto& p : fs::recursive_directory_iterator(tmp.path())) {
    if (p.is_directory()) ::chmod(p.path().c_str(), 0777);
  }
  ::chmod(tmp.path().c_str(), 0777);
  ::chmod((m.dir / "locked.txt").c_str(), 0000);
  std::string out = scan_without_privileges(m, [&] {
    std::string result = std::to_string(scan_workshop(*m.ws)) + "\n";
    auto s = m.ws->state();
    for (auto& [p, e] : s.manifest.entries) result += "entry " + p + "\n";
    for (auto& [p, r] : s.blocked) result += "blocked " + p + ": " + r + "\n";
    // A folder that cannot be read: what was in it is not taken as deleted.
    ::chmod((m.dir / "closed").c_str(), 0000);
    result += "second " + std::to_string(scan_workshop(*m.ws)) + "\n";
    s = m.ws->state();
    result += s.manifest.entries.at("closed/inside.txt").deleted ? "inside deleted\n" : "inside kept\n";
    return result;
  });
  EXPECT_EQ(out,
            "3\n"
            "entry a.txt\nentry closed/inside.txt\nentry z/last.txt\n"
            "blocked locked.txt: could not be read: Permission denied (os error 13)\n"
            "second 0\ninside kept\n");
}

TEST_F(Scanning, NamesThatAreNotUtf8StayLocalAndAreListedAsBlocked) {
  put(m.dir / "good.txt", "g");
  put(m.dir / "bad\xff.txt", "b");
  put(m.dir / "dir\xfe/inside.txt", "i");
  put(m.dir / "ok/worse\xc3.txt", "w");
  // A name that an older scan signed in its lossy form (here: written so).
  put(m.dir / "old\xef\xbf\xbd.txt", "o");
  ASSERT_EQ(scan(), 2u);
  ASSERT_TRUE(entry("old\uFFFD.txt"));
  fs::rename(m.dir / "old\xef\xbf\xbd.txt", m.dir / "old\xff.txt");

  EXPECT_EQ(scan(), 1u);  // the deletion of the lossy entry
  auto s = m.ws->state();
  std::vector<std::string> live;
  for (auto& [p, e] : s.manifest.entries) live.push_back(p + (e.deleted ? " deleted" : ""));
  EXPECT_EQ(live, (std::vector<std::string>{"good.txt", "old\uFFFD.txt deleted"}));
  const std::string why = "name is not valid UTF-8";
  std::map<std::string, std::string> expected{
      {"bad\uFFFD.txt", why}, {"dir\uFFFD", why}, {"ok/worse\uFFFD.txt", why}, {"old\uFFFD.txt", why}};
  EXPECT_EQ(blocked(), expected);
  // Nothing changes on the next scan; they stay blocked until renamed.
  EXPECT_EQ(scan(), 0u);
  EXPECT_EQ(blocked(), expected);
  fs::rename(m.dir / "bad\xff.txt", m.dir / "bad.txt");
  EXPECT_EQ(scan(), 1u);
  EXPECT_TRUE(entry("bad.txt"));
  EXPECT_FALSE(blocked().count("bad\uFFFD.txt"));
}

// A guard that, while it checks a file, runs `during` once on another
// thread and notes whether that finished within a few seconds: it cannot
// while the check runs under the state lock.
class ProbingGuard : public SecretGuard {
 public:
  std::optional<std::string> credential_refusal_reason(std::string_view, std::string_view) const override {
    if (ran_.exchange(true)) return std::nullopt;
    auto done = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, done] {
      during();
      done->store(true);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    finished_in_time = done->load();
    return std::nullopt;
  }
  ~ProbingGuard() override {
    if (thread_.joinable()) thread_.join();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  std::function<void()> during;
  mutable std::atomic<bool> finished_in_time{false};

 private:
  mutable std::atomic<bool> ran_{false};
  mutable std::thread thread_;
};

class ScanningWithoutTheLock : public ::testing::Test {
 protected:
  ScanningWithoutTheLock() {
    fs::create_directories(data);
    ws = open_workshop(dir, data, key, guard);
  }
  std::optional<FileEntry> entry(const std::string& path) {
    auto s = ws->state();
    auto it = s.manifest.entries.find(path);
    if (it == s.manifest.entries.end()) return std::nullopt;
    return it->second;
  }

  TempDir tmp;
  SecretKey key = SecretKey::generate();
  fs::path data = tmp.path() / "data";
  fs::path dir = tmp.path() / "Workshop";
  std::shared_ptr<ProbingGuard> guard = std::make_shared<ProbingGuard>();
  std::shared_ptr<Workshop> ws;
};

// The status replies and the pulls need the state while a scan checks a
// large file for secrets: the check runs without the state lock.
TEST_F(ScanningWithoutTheLock, SecretChecksRunWithoutTheStateLock) {
  guard->during = [this] { ws->with_state([](const State&) {}); };
  put(dir / "notes/a.md", "# a\n");
  EXPECT_EQ(scan_workshop(*ws), 1u);
  guard->join();
  EXPECT_TRUE(guard->finished_in_time);
  ASSERT_TRUE(entry("notes/a.md"));
  EXPECT_EQ(entry("notes/a.md")->version, 1u);
  EXPECT_EQ(ws->approvals().at("notes/a.md"), sha256_hex("# a\n"));
}

// A file received for a path while the scan looks at that path keeps the
// received version; the next scan finds the file as received and signs
// nothing.
TEST_F(ScanningWithoutTheLock, AFileReceivedMeanwhileKeepsTheReceivedVersion) {
  SecretKey other = SecretKey::generate();
  const std::string theirs = "# theirs\n";
  FileEntry received = sign_workshop_entry(other, "notes/a.md", sha256_hex(theirs), theirs.size(), false, 5, false);
  guard->during = [&] { apply_received_file(*ws, "notes/a.md", received, theirs); };
  put(dir / "notes/a.md", "# mine\n");
  EXPECT_EQ(scan_workshop(*ws), 0u);
  guard->join();
  EXPECT_TRUE(guard->finished_in_time);
  EXPECT_EQ(entry("notes/a.md"), received);
  EXPECT_EQ(slurp(dir / "notes/a.md"), theirs);
  EXPECT_EQ(scan_workshop(*ws), 0u);
  EXPECT_EQ(entry("notes/a.md"), received);
  EXPECT_FALSE(ws->approvals().contains("notes/a.md"));
}

}  // namespace
}  // namespace tervik
