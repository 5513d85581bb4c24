/*
 * Exercises file writing, reading, directory creation and stale-file removal against a real
 * temporary directory. Writing goes through a temporary sibling that is then renamed over the
 * target, and most checks follow from that: what the sibling is called, which mode it has, when it
 * is removed, and that readers see one whole write or another. The umask belongs to the whole
 * process, so the fixture fixes it before each test and restores it afterwards. The concurrency
 * tests run one reader beside many writers, first in threads and then in processes.
 */
#include "core/util/files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FilesTest : public ::testing::Test {
 protected:
  // A fixed mask makes the expected modes independent of the environment: 0666 becomes 0644 and
  // 0777 becomes 0755.
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override {
    ::umask(old_mask_);
    // Restores the owner's access before `tmp_` is destroyed, which happens only after TearDown,
    // along with the fixture.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
  }

  // Reads without the functions under test, so a fault in those cannot hide a bad write. A missing
  // file reads as empty.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }
  // Names in `d` that look like temporary siblings.
  static std::vector<std::string> temp_names(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().filename());
    }
    return out;
  }
  // Returns a copy of the thrown Error. If none comes, it records a failure and returns a
  // placeholder, so the caller's later checks still have an object to work on.
  template <typename F>
  static Error error_of(F&& f) {
    try {
      f();
    } catch (const Error& e) {
      return e;
    }
    ADD_FAILURE() << "no error thrown";
    return Error("none");
  }

  tervik::testing::TempDir tmp_{"tervik-files"};
  // Initialized from `tmp_`, so it has to stay declared after it.
  fs::path dir_ = tmp_.path();
  mode_t old_mask_ = 0;
};

TEST_F(FilesTest, WriteCreatesParentsReplacesContentAndLeavesNoTemporary) {
  const fs::path target = dir_ / "a" / "b" / "config.json";
  write_atomic(target, "{\n  \"x\": 1\n}");
  EXPECT_EQ(slurp(target), "{\n  \"x\": 1\n}");
  write_atomic(target, "second");
  EXPECT_EQ(slurp(target), "second");
  write_atomic(target, "");
  EXPECT_EQ(slurp(target), "");
  EXPECT_TRUE(temp_names(target.parent_path()).empty());
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);  // 0777 under the 022 mask
}

TEST_F(FilesTest, TemporarySiblingNames) {
  struct Case {
    fs::path target;
    fs::path expected;
  };
  // The sibling stays in the target's own directory, which keeps the later rename within one
  // filesystem. The process id and a number follow ".tmp-".
  const Case cases[] = {
      {"/d/config.json", "/d/config.json.tmp-4242-0"},
      {"/d/sub/", "/d/sub/.tmp-4242-0"},       // no file name
      {"/d/\xff\xfe.json", "/d/.tmp-4242-0"},  // file name is not UTF-8
      {"machine.key", "machine.key.tmp-4242-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_sibling(c.target, 4242, 0), c.expected) << c.target;
  EXPECT_EQ(temp_sibling("/d/x", 1, 17), fs::path("/d/x.tmp-1-17"));
}

// A process id that no process has now: a child that has ended and been
// reaped.
pid_t ended_pid() {
  pid_t pid = ::fork();
  // `_exit` skips exit handlers and buffered output inherited from the test process.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The wait matters: until it is reaped, an ended child still holds its process id.
  return pid;
}

TEST_F(FilesTest, StaleTemporarySiblingsOfEndedProcessesAreRemoved) {
  const std::string gone = std::to_string(ended_pid());
  const std::string alive = std::to_string(::getppid());  // the test runner's parent runs
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  // A name qualifies only with a process id, a dash and a number at its very end, and only if that
  // process is gone. Each kept name breaks one of these conditions.
  const Case cases[] = {
      {"peers.json.tmp-" + gone + "-3", true},
      {".tmp-" + gone + "-0", true},  // a target without a file name
      {"config.json.tmp-" + alive + "-7", false},
      {"config.json.tmp-" + self + "-1", false},  // this process may be writing it
      {"peers.json.tmp-" + gone + "-x", false},
      {"peers.json.tmp-" + gone, false},
      {"peers.json.tmp--3", false},
      {"peers.json", false},
      {"notes.tmp-" + gone + "-2.txt", false},
  };
  // The unnamed stream closes at the end of the statement, so every file is on disk before the
  // scan.
  for (const auto& c : cases) std::ofstream(dir_ / c.name) << "partial";
  fs::create_directory(dir_ / ("dir.tmp-" + gone + "-1"));  // not a regular file
  fs::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "sub" / ("peers.json.tmp-" + gone + "-1")) << "below";

  // Two is the number of cases marked as removed. The directory and the file one level down match
  // by name but do not count.
  EXPECT_EQ(remove_stale_temp_siblings(dir_), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir_ / ("dir.tmp-" + gone + "-1")));
  EXPECT_TRUE(fs::exists(dir_ / "sub" / ("peers.json.tmp-" + gone + "-1")));
  EXPECT_EQ(remove_stale_temp_siblings(dir_ / "missing"), 0u);

  EXPECT_EQ(temp_sibling_pid(temp_sibling("/d/x.json", 4242, 9).filename().string()), 4242);
  // The form is right, but zero is not accepted as a process id.
  EXPECT_EQ(temp_sibling_pid("x.tmp-0-1"), std::nullopt);
}

TEST_F(FilesTest, ModesOfOrdinaryAndSecretFiles) {
  write_atomic(dir_ / "plain.json", "x");
  EXPECT_EQ(mode_of(dir_ / "plain.json"), 0644u);

  ::umask(0);  // even a permissive mask gives a secret nothing for others
  write_atomic(dir_ / "machine.key", "secret", SECRET_FILE_MODE);
  EXPECT_EQ(mode_of(dir_ / "machine.key"), 0600u);

  // Replacing a world-readable file with a secret one narrows the mode.
  write_atomic(dir_ / "control.json", "old");
  // With the mask now 0, an ordinary file really gets 0666, so the next write has something to
  // narrow.
  ASSERT_EQ(mode_of(dir_ / "control.json"), 0666u);
  write_atomic(dir_ / "control.json", "token", SECRET_FILE_MODE);
  EXPECT_EQ(mode_of(dir_ / "control.json"), 0600u);
  EXPECT_EQ(slurp(dir_ / "control.json"), "token");
}

// Checking the final mode would miss a file that is created open and restricted afterwards, so a
// second thread watches the directory while the writes go on.
TEST_F(FilesTest, SecretTemporaryIsNeverOpenToOthers) {
  ::umask(0);
  const fs::path target = dir_ / "machine.key";
  // A large content keeps each temporary file around longer and gives the watcher more chances to
  // see it.
  const std::string secret(256 * 1024, 'k');
  std::atomic<bool> done{false};
  std::atomic<unsigned> wider{0};
  std::thread watcher([&] {
    while (!done) {
      if (DIR* d = ::opendir(dir_.c_str())) {
        while (dirent* e = ::readdir(d)) {
          struct stat st;
          const fs::path p = dir_ / e->d_name;
          // A file may be renamed away between listing and `stat`, so a failed `stat` is skipped.
          // The regular-file test leaves out "." and "..". Mode 0600 gives 0 under the 077 mask,
          // while 0644 would give 044 and be counted.
          if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ++wider;
        }
        ::closedir(d);
      }
    }
  });
  for (int i = 0; i < 100; ++i) write_atomic(target, secret, SECRET_FILE_MODE);
  done = true;
  watcher.join();
  EXPECT_EQ(wider.load(), 0u);
}

// Content written by writer `w` in round `r`: one letter repeated, so any
// mixture of two writes is visible.
std::string content(int w, int r) {
  // The length differs for each pair too, since the tests keep `r` below 131. Writer 1 in round 0
  // gives 65536 + 131 = 65667 letters 'h'.
  return std::string(64 * 1024 + static_cast<std::size_t>(w * 131 + r), static_cast<char>('a' + (w * 7 + r) % 26));
}

bool is_whole_write(const std::string& text) {
  // 64 KiB is the shortest content made, for writer 0 in round 0, so anything shorter was cut off.
  // This also keeps `front()` away from an empty string.
  if (text.size() < 64 * 1024) return false;
  for (char c : text) {
    if (c != text.front()) return false;
  }
  return true;
}

// Reads `target` until `done`, counting contents that no single write made.
void check_reads(const fs::path& target, const std::atomic<bool>& done, int& torn, int& reads) {
  while (!done) {
    std::ifstream in(target, std::ios::binary);
    if (!in) continue;
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    ++reads;
    if (!is_whole_write(text)) ++torn;
  }
}

TEST_F(FilesTest, ConcurrentWritersInThreadsNeverTearTheFile) {
  const fs::path target = dir_ / "state.json";
  // The file exists before the reader starts, so there is content to read from the first round.
  write_atomic(target, content(0, 0));
  constexpr int WRITERS = 8, ROUNDS = 40;
  std::atomic<bool> done{false};
  int torn = 0, reads = 0;
  std::thread reader([&] { check_reads(target, done, torn, reads); });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < WRITERS; ++w) {
    // `w` is captured by value because the loop changes it while the threads run. The rest is
    // shared by reference and outlives them, as they are joined below.
    writers.emplace_back([&, w] {
      for (int r = 0; r < ROUNDS; ++r) {
        try {
          // An exception leaving a thread function would end the whole process, so failures are
          // counted instead.
          write_atomic(target, content(w, r));
        } catch (...) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after all writers are joined, so the reader covers the whole period of writing.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_TRUE(is_whole_write(slurp(target)));
  EXPECT_TRUE(temp_names(dir_).empty());
}

TEST_F(FilesTest, ConcurrentWritersInProcessesNeverTearTheFile) {
  const fs::path target = dir_ / "state.json";
  write_atomic(target, content(0, 0));
  constexpr int WRITERS = 4, ROUNDS = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < WRITERS; ++w) {  // forked before any thread of this test starts
    // A forked child gets only the calling thread, and a lock held by another thread would stay
    // locked in it, hence no reader yet. The process id in the sibling's name keeps the children's
    // temporary files apart.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A child cannot report through the test framework, so its exit code carries the result. It
      // leaves by `_exit` and never returns into the test runner.
      int code = 0;
      for (int r = 0; r < ROUNDS; ++r) {
        try {
          write_atomic(target, content(w, r));
        } catch (...) {
          code = 1;
        }
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  std::atomic<bool> done{false};
  int torn = 0, reads = 0;
  std::thread reader([&] { check_reads(target, done, torn, reads); });
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code means something only if the child ended normally, so that is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_TRUE(is_whole_write(slurp(target)));
  EXPECT_TRUE(temp_names(dir_).empty());
}

TEST_F(FilesTest, WriteFailuresNameTheStepAndKeepTheOldContent) {
  // Parent cannot be created: the bare system error.
  write_atomic(dir_ / "file", "x");
  // The parent path is a regular file, so creating the directory fails before any temporary file
  // exists and the chain has a single link.
  Error e = error_of([&] { write_atomic(dir_ / "file" / "c.json", "y"); });
  EXPECT_EQ(e.chain().size(), 1u);
  EXPECT_EQ(e.text(), "Not a directory (os error 20)");

  // Temporary sibling cannot be created.
  fs::path target;
  // Permission bits do not stop root, so that case needs a place where the kernel itself refuses
  // new files.
  if (::geteuid() == 0) {
    target = "/proc/self/tervik-test.json";  // even root cannot create files here
  } else {
    fs::create_directory(dir_ / "ro");
    fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    target = dir_ / "ro" / "c.json";
  }
  e = error_of([&] { write_atomic(target, "y"); });
  ASSERT_EQ(e.chain().size(), 2u);
  EXPECT_THAT(e.message(), StartsWith("writing " + target.string() + ".tmp-" + std::to_string(::getpid()) + "-"));
  // The two setups fail with different system errors, so only the part they share is checked.
  EXPECT_THAT(e.chain()[1], HasSubstr("(os error"));

  // Rename fails: the target is a non-empty directory.
  const fs::path busy = dir_ / "busy.json";
  // Writing the temporary file succeeds here and only the last step fails, which is why its
  // removal is checked below.
  fs::create_directories(busy / "inside");
  e = error_of([&] { write_atomic(busy, "z"); });
  ASSERT_EQ(e.chain().size(), 2u);
  EXPECT_EQ(e.message(), "renaming into " + busy.string());
  EXPECT_TRUE(fs::is_directory(busy / "inside"));
  EXPECT_TRUE(temp_names(dir_).empty()) << "the temporary sibling is removed";
  EXPECT_EQ(slurp(dir_ / "file"), "x");
}

TEST_F(FilesTest, ReadMissingDirectoryAndEmpty) {
  const fs::path missing = dir_ / "config.json";
  EXPECT_EQ(read_file_if_exists(missing), std::nullopt);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(error_of([&] { read_file(missing); }).text(),
            "reading " + missing.string() + ": No such file or directory (os error 2)");

  fs::create_directory(dir_ / "d.json");
  // Only a missing file gives an empty optional. A path that exists but cannot be read as a file
  // is still an error.
  const Error e = error_of([&] { read_file_if_exists(dir_ / "d.json"); });
  EXPECT_EQ(e.message(), "reading " + (dir_ / "d.json").string());
  EXPECT_EQ(e.chain().size(), 2u);

  write_atomic(dir_ / "empty.json", "");
  // An empty file is a value, distinct from a missing one.
  EXPECT_EQ(read_file_if_exists(dir_ / "empty.json"), std::optional<std::string>(""));
  const std::string big(100000, 'q');
  write_atomic(dir_ / "big", big);
  EXPECT_EQ(read_file(dir_ / "big"), big);
}

TEST_F(FilesTest, EnsureDirAndRestrictToOwner) {
  ensure_dir(dir_ / "x" / "y" / "z");
  EXPECT_TRUE(fs::is_directory(dir_ / "x" / "y" / "z"));
  ensure_dir(dir_ / "x");  // existing: fine

  write_atomic(dir_ / "f", "x");
  Error e = error_of([&] { ensure_dir(dir_ / "f"); });
  EXPECT_EQ(e.message(), "creating " + (dir_ / "f").string());
  e = error_of([&] { ensure_dir(dir_ / "f" / "sub"); });
  // The message names the path that was asked for, not the file that blocks it.
  EXPECT_EQ(e.message(), "creating " + (dir_ / "f" / "sub").string());

  restrict_to_owner(dir_ / "f");
  EXPECT_EQ(mode_of(dir_ / "f"), 0600u);
  e = error_of([&] { restrict_to_owner(dir_ / "nope"); });
  EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
}

TEST_F(FilesTest, PrivateDirectoriesAreTheOwnersWhateverTheMask) {
  mode_t old = ::umask(0);  // as open as a mask can be
  create_private_dirs(dir_ / "Tervik" / "Workshop");
  ensure_dir(dir_ / "open");
  ::umask(old);
  EXPECT_EQ(mode_of(dir_ / "Tervik"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "Tervik" / "Workshop"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "open"), 0777u);  // what ensure_dir makes, for contrast

  // An existing directory keeps its mode; a file in the way fails.
  fs::create_directories(dir_ / "mine");
  // Sets 0750, a mode that creation would not give, so a changed mode would be noticed.
  fs::permissions(dir_ / "mine", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  create_private_dirs(dir_ / "mine" / "sub");
  EXPECT_EQ(mode_of(dir_ / "mine"), 0750u);
  EXPECT_EQ(mode_of(dir_ / "mine" / "sub"), 0700u);
  write_atomic(dir_ / "f", "x");
  // Unlike `ensure_dir`, this names the component that blocks the way, "f", rather than the full
  // path.
  EXPECT_EQ(error_of([&] { create_private_dirs(dir_ / "f" / "sub"); }).message(), "creating " + (dir_ / "f").string());
}

}  // namespace
}  // namespace tervik
