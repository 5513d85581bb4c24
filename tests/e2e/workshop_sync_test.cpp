// The workshop across two and three real daemons on loopback: files,
// deletions, scripts that need approval (here and from another machine),
// a symbolic link on the receiver, and secrets that stay home.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/hash.hpp"
#include "core/util/json.hpp"
#include "core/workshop/views.hpp"
#include "tests/e2e/peer_fixture.hpp"

namespace tervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* FAST = R"("gossip_interval_secs":1,"workshop_scan_secs":1)";

// A change reaches the others through gossip rounds: longer waits than most.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 40s) {
  return e2e::eventually(check, limit);
}

fs::path workshop_dir(e2e::TestDaemon& d) { return d.home.home() / "Tervik" / "Workshop"; }

// Writes a file whole with its mode in one rename, so that a scan sees the
// old file or the new one.
void put(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  fs::path temp = p.parent_path() / ("." + p.filename().string() + ".tmp");
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << content;
  ::chmod(temp.c_str(), mode);
  fs::rename(temp, p);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

workshop::WorkshopView view(e2e::TestDaemon& d) {
  auto r = d.call("GET", "/v1/workshop");
  return json::from_json<workshop::WorkshopView>(r.body);
}

std::optional<workshop::WorkshopEntryView> entry(e2e::TestDaemon& d, const std::string& path) {
  for (auto& e : view(d).entries) {
    if (e.file.path == path) return e;
  }
  return std::nullopt;
}

bool has_content(e2e::TestDaemon& d, const std::string& path, const std::string& content) {
  auto p = workshop_dir(d) / path;
  return fs::exists(p) && e2e::slurp(p) == content;
}

TEST(WorkshopSyncE2E, FilesAndDeletionsReachEveryMember) {
  e2e::TestNetwork net({"studio", "laptop", "mini"}, FAST);
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  put(workshop_dir(net[0]) / "notes/plan.md", "# plan\n");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(eventually([&] { return has_content(net[i], "notes/plan.md", "# plan\n"); }))
        << net[i].home.env["TERVIK_NAME"];
  }
  // Written on a member that is not the controller, it reaches the others too.
  put(workshop_dir(net[2]) / "notes/from-mini.txt", "mini\n");
  for (std::size_t i : {0u, 1u})
    EXPECT_TRUE(eventually([&] { return has_content(net[i], "notes/from-mini.txt", "mini\n"); }));

  auto e = entry(net[1], "notes/plan.md");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->author_name, "studio");
  EXPECT_EQ(e->file.author, net.circle.ids[0]);
  EXPECT_TRUE(eventually(
      [&] { return view(net[0]).digest == view(net[1]).digest && view(net[1]).digest == view(net[2]).digest; }));

  fs::remove(workshop_dir(net[0]) / "notes/plan.md");
  for (std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(eventually([&] { return !fs::exists(workshop_dir(net[i]) / "notes/plan.md"); }));
    EXPECT_FALSE(entry(net[i], "notes/plan.md"));
    // The removed content went to the receiver's history.
    auto h = net[i].call("GET", "/v1/workshop/history?path=notes%2Fplan.md");
    EXPECT_THAT(h.body, HasSubstr("\"label\":\"v1-"));
  }
}

TEST(WorkshopSyncE2E, ScriptsRunOnOtherMachinesOnlyAfterApproval) {
  e2e::TestNetwork net({"studio", "laptop", "mini"}, FAST);
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  auto& studio = net[0];
  auto& laptop = net[1];
  auto& mini = net[2];
  const std::string v1 = "#!/bin/sh\necho one\n";
  put(workshop_dir(mini) / "tools/run.sh", v1, 0755);
  ASSERT_TRUE(eventually([&] { return has_content(laptop, "tools/run.sh", v1); }));
  EXPECT_EQ(mode_of(workshop_dir(laptop) / "tools/run.sh"), 0644u);
  auto e = entry(laptop, "tools/run.sh");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->file.trusted);
  EXPECT_TRUE(e->file.needs_approval);
  auto listed = laptop.home.run({"approvals"});
  EXPECT_THAT(listed.out, HasSubstr("tools/run.sh"));
  EXPECT_THAT(listed.out, HasSubstr("mini"));

  // Approved here, it runs here.
  auto approved = laptop.home.run({"approvals", "--approve", "tools/run.sh"});
  EXPECT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(mode_of(workshop_dir(laptop) / "tools/run.sh"), 0755u);
  EXPECT_TRUE(entry(laptop, "tools/run.sh")->file.trusted);

  // A newer version with other content waits for a new review.
  const std::string v2 = "#!/bin/sh\necho two, something else\n";
  put(workshop_dir(mini) / "tools/run.sh", v2, 0755);
  ASSERT_TRUE(eventually([&] { return has_content(laptop, "tools/run.sh", v2); }));
  EXPECT_EQ(mode_of(workshop_dir(laptop) / "tools/run.sh"), 0644u);
  EXPECT_TRUE(entry(laptop, "tools/run.sh")->file.needs_approval);
  // An approval that names the reviewed content of v1 is refused.
  auto stale =
      laptop.call("POST", "/v1/workshop/approve", R"({"path":"tools/run.sh","hash":")" + sha256_hex(v1) + "\"}");
  EXPECT_EQ(stale.status, 400);
  EXPECT_THAT(stale.body, HasSubstr("has changed since it was reviewed (now version 2); review it again"));
  EXPECT_EQ(mode_of(workshop_dir(laptop) / "tools/run.sh"), 0644u);

  // The controller sees laptop's waiting file (from laptop's status), reads
  // it and approves it there; laptop accepts approvals from the controller.
  ASSERT_TRUE(eventually([&] {
    auto r = studio.call("GET", "/v1/approvals");
    return r.body.find("\"path\":\"tools/run.sh\"") != std::string::npos &&
           r.body.find("\"slug\":\"laptop\"") != std::string::npos;
  }));
  auto content = studio.call("GET", "/v1/approvals/content?machine=laptop&path=tools%2Frun.sh");
  EXPECT_EQ(content.status, 200) << content.body;
  EXPECT_THAT(content.body, HasSubstr("echo two, something else"));
  EXPECT_THAT(content.body, HasSubstr(sha256_hex(v2)));
  // mini is no controller and not among laptop's remote approvers.
  auto refused = mini.home.run({"approvals", "--approve", "tools/run.sh", "--on", "laptop"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: laptop does not accept workshop approvals from mini\n");
  auto remote = studio.home.run({"approvals", "--approve", "tools/run.sh", "--on", "laptop"});
  EXPECT_EQ(remote.status, 0) << remote.err;
  EXPECT_EQ(mode_of(workshop_dir(laptop) / "tools/run.sh"), 0755u);
  EXPECT_TRUE(entry(laptop, "tools/run.sh")->file.trusted);
  // studio approved nothing of its own meanwhile.
  EXPECT_TRUE(eventually([&] { return has_content(studio, "tools/run.sh", v2); }));
  EXPECT_EQ(mode_of(workshop_dir(studio) / "tools/run.sh"), 0644u);
}

TEST(WorkshopSyncE2E, ASymlinkedFolderOnTheReceiverIsNotWrittenThrough) {
  e2e::TestNetwork net({"studio", "laptop"}, FAST);
  fs::path outside = net[1].home.root() / "outside";
  fs::create_directories(outside);
  fs::create_directories(workshop_dir(net[1]));
  fs::create_directory_symlink(outside, workshop_dir(net[1]) / "tools");
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  put(workshop_dir(net[0]) / "tools/evil.sh", "#!/bin/sh\necho gotcha\n", 0755);
  put(workshop_dir(net[0]) / "ok.txt", "fine\n");
  ASSERT_TRUE(eventually([&] { return has_content(net[1], "ok.txt", "fine\n"); }));
  // A pull that certainly offered the file: the sync route pulls at once.
  auto synced = net[1].call("POST", "/v1/workshop/sync", "{}");
  EXPECT_EQ(synced.status, 200) << synced.body;
  EXPECT_FALSE(fs::exists(outside / "evil.sh"));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(entry(net[1], "tools/evil.sh"));
}

TEST(WorkshopSyncE2E, AFileWithASecretNeverLeavesItsMachine) {
  e2e::TestNetwork net({"studio", "laptop"}, FAST);
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  put(workshop_dir(net[0]) / "deploy/config.sh", "export AWS_KEY=AKIAIOSFODNN7EXAMPLE\n");
  put(workshop_dir(net[0]) / "deploy/id_rsa", "not even a key\n");
  put(workshop_dir(net[0]) / "deploy/readme.md", "how to deploy\n");
  ASSERT_TRUE(eventually([&] { return has_content(net[1], "deploy/readme.md", "how to deploy\n"); }));
  net[1].call("POST", "/v1/workshop/sync", "{}");
  EXPECT_FALSE(fs::exists(workshop_dir(net[1]) / "deploy/config.sh"));
  EXPECT_FALSE(fs::exists(workshop_dir(net[1]) / "deploy/id_rsa"));
  auto home = view(net[0]);
  ASSERT_EQ(home.blocked.size(), 2u);
  EXPECT_EQ(home.blocked[0].reason, "contains what looks like a AWS access key");
  EXPECT_EQ(home.blocked[1].reason, "'id_rsa' looks like a credentials file");
  for (auto& e : home.entries) EXPECT_EQ(e.file.path, "deploy/readme.md");
}

// Received files that cannot be written: laptop's workshop folder is gone
// (a volume not mounted), mini's disk takes no file over 1 MiB (a file size
// limit stands in for a full disk). Each logs the file it could not take and
// keeps running; the files that fit arrive, and once laptop's folder is back
// everything does.
TEST(WorkshopSyncE2E, AReceiverThatCannotWriteAFileKeepsRunning) {
  e2e::TestNetwork net({"studio", "laptop", "mini"}, FAST);
  fs::path limited = net[2].home.root() / "tervik-small-disk";
  std::ofstream(limited) << "#!/bin/sh\ntrap '' XFSZ\nexec prlimit --fsize=1048576 -- '" << net[2].home.program
                         << "' \"$@\"\n";
  fs::permissions(limited, fs::perms::owner_all);
  net[2].home.program = limited.string();
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  fs::remove_all(workshop_dir(net[1]));

  std::string big;
  while (big.size() < (2u << 20)) big += "0123456789 big file line\n";
  put(workshop_dir(net[0]) / "data/big.txt", big);
  put(workshop_dir(net[0]) / "notes/small.txt", "small\n");

  auto logged = [&](std::size_t i, const std::string& text) {
    return net[i].daemon->out().find(text) != std::string::npos;
  };
  EXPECT_TRUE(eventually([&] { return has_content(net[2], "notes/small.txt", "small\n"); }));
  EXPECT_TRUE(eventually([&] { return logged(2, "receiving data/big.txt: File too large"); })) << net[2].daemon->out();
  EXPECT_TRUE(eventually([&] { return logged(1, "receiving notes/small.txt: No such file or directory"); }))
      << net[1].daemon->out();
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(net[i].daemon->wait(0ms), std::nullopt) << net[i].daemon->err();
    EXPECT_EQ(net[i].call("GET", "/v1/status").status, 200);
  }
  EXPECT_FALSE(fs::exists(workshop_dir(net[2]) / "data/big.txt"));

  // The folder is back: the next pull brings everything.
  fs::create_directories(workshop_dir(net[1]));
  EXPECT_TRUE(eventually([&] { return has_content(net[1], "notes/small.txt", "small\n"); }));
  EXPECT_TRUE(eventually([&] { return has_content(net[1], "data/big.txt", big); }));
  EXPECT_EQ(net[2].daemon->wait(0ms), std::nullopt);
}

// A file of a few MB that nearly looks like a token (a run of "eyJ-", no
// secret in it) is checked in moments on both machines and arrives; the
// machine that scans it answers status requests meanwhile.
TEST(WorkshopSyncE2E, AFileThatNearlyLooksLikeATokenSyncsInMoments) {
  e2e::TestNetwork net({"studio", "laptop"}, FAST);
  ASSERT_NO_FATAL_FAILURE(net.start_all());
  std::string text;
  while (text.size() < (2u << 20)) text += "eyJ-";
  put(workshop_dir(net[0]) / "data/tokens.txt", text);
  EXPECT_EQ(net[0].call("GET", "/v1/status").status, 200);
  EXPECT_TRUE(eventually([&] { return has_content(net[1], "data/tokens.txt", text); }, 30s));
  EXPECT_TRUE(view(net[0]).blocked.empty());
}

}  // namespace
}  // namespace tervik
