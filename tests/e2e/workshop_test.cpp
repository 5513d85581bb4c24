// The workshop on one real daemon, through the command line and the control
// API: the background scan, the secret guard and hidden files, history and
// restore, instruction blocks, and approving a script that came from
// another machine.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/hash.hpp"
#include "core/util/json.hpp"
#include "core/workshop/history.hpp"
#include "core/workshop/link.hpp"
#include "core/workshop/views.hpp"
#include "core/workshop/workshop.hpp"
#include "tests/e2e/circle_fixture.hpp"

namespace tervik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Writes a file whole, with its mode, as one rename: a scan running meanwhile
// sees the old file or the new one (the hidden temporary is never scanned).
void put(const fs::path& p, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  fs::path temp = p.parent_path() / ("." + p.filename().string() + ".tmp");
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << content;
  ::chmod(temp.c_str(), mode);
  fs::rename(temp, p);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class WorkshopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(d.home.data());
    put(d.home.data() / "config.json",
        R"({"workshop_scan_secs": 1, "workshop_dir": ")" + (d.home.data() / "Workshop").string() + "\"}");
  }
  fs::path dir() const { return d.home.data() / "Workshop"; }

  workshop::WorkshopView view() {
    auto r = d.call("GET", "/v1/workshop");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::from_json<workshop::WorkshopView>(r.body);
  }
  const workshop::WorkshopEntryView* find(const workshop::WorkshopView& v, const std::string& path) {
    for (const auto& e : v.entries) {
      if (e.file.path == path) return &e;
    }
    return nullptr;
  }
  // Waits until the background scan has listed `path`.
  workshop::WorkshopView wait_for_entry(const std::string& path, std::uint64_t version = 1) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto v = view();
      if (auto* e = find(v, path); e && e->file.version >= version) return v;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the scan never listed " << path;
    return view();
  }

  e2e::TestDaemon d{"e2e"};
};

TEST_F(WorkshopE2E, ScanGuardsSecretsAndSkipsHiddenFiles) {
  ASSERT_NO_FATAL_FAILURE(d.start());
  put(dir() / "tools/run.sh", "#!/bin/sh\necho hello\n", 0755);
  put(dir() / "notes/readme.md", "# notes\n");
  put(dir() / "notes/.draft.md", "hidden\n");
  put(dir() / ".git/config", "[core]\n");
  put(dir() / "keys/deploy.PEM", "x");
  put(dir() / "notes/token.txt", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N\n");
  fs::create_symlink("/etc/hostname", dir() / "link.txt");

  auto v = wait_for_entry("tools/run.sh");
  v = wait_for_entry("notes/readme.md");
  std::vector<std::string> paths;
  for (const auto& e : v.entries) paths.push_back(e.file.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"notes/readme.md", "tools/run.sh"}));
  const auto* run = find(v, "tools/run.sh");
  EXPECT_TRUE(run->file.exec);
  EXPECT_TRUE(run->file.trusted);
  EXPECT_FALSE(run->file.needs_approval);
  EXPECT_EQ(run->author_name, "e2e");
  EXPECT_EQ(run->file.hash, sha256_hex("#!/bin/sh\necho hello\n"));
  ASSERT_EQ(v.blocked.size(), 2u);
  EXPECT_EQ(v.blocked[0].path, "keys/deploy.PEM");
  EXPECT_EQ(v.blocked[0].reason, "'deploy.pem' looks like a credentials file");
  EXPECT_EQ(v.blocked[1].reason, "contains what looks like a JSON web token");
  EXPECT_EQ(v.dir, dir().string());
  EXPECT_EQ(v.digest.size(), 64u);

  auto list = d.home.run({"workshop"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("Workshop: " + dir().string() + "\n"));
  EXPECT_THAT(list.out, HasSubstr("tools/run.sh"));
  EXPECT_THAT(list.out, HasSubstr("Kept local (not synced):\n"));
  EXPECT_THAT(list.out, HasSubstr("contains what looks like a JSON web token"));
  auto json_list = d.home.run({"--json", "workshop", "sync"});
  EXPECT_EQ(json_list.status, 0) << json_list.err;
  EXPECT_EQ(json::from_json<workshop::WorkshopView>(json_list.out), view());

  auto path = d.home.run({"workshop", "path"});
  EXPECT_EQ(path.out, dir().string() + "\n");

  // The doctor counts files and the ones kept local.
  auto doctor = d.call("GET", "/v1/doctor");
  EXPECT_THAT(doctor.body, HasSubstr(dir().string() + " \u2014 2 file(s), 0 awaiting approval, 2 kept local"));
}

TEST_F(WorkshopE2E, HistoryAndRestore) {
  ASSERT_NO_FATAL_FAILURE(d.start());
  put(dir() / "tools/x.sh", "echo one\n", 0755);
  ASSERT_EQ(d.home.run({"workshop", "sync"}).status, 0);
  put(dir() / "tools/x.sh", "echo two, longer\n", 0755);
  ASSERT_EQ(d.home.run({"workshop", "sync"}).status, 0);
  EXPECT_EQ(find(view(), "tools/x.sh")->file.version, 2u);

  auto history = d.home.run({"--json", "workshop", "history", "tools/x.sh"});
  ASSERT_EQ(history.status, 0) << history.err;
  auto entries = json::from_json<std::vector<workshop::HistoryEntry>>(history.out);
  ASSERT_EQ(entries.size(), 2u);
  std::string first;
  for (const auto& e : entries) {
    if (e.label == "v1-" + sha256_hex("echo one\n").substr(0, 8)) first = e.id;
  }
  ASSERT_FALSE(first.empty()) << history.out;
  auto text = d.home.run({"workshop", "history", "tools/x.sh"});
  EXPECT_THAT(text.out, HasSubstr("       9 bytes  v1-"));
  EXPECT_EQ(d.home.run({"workshop", "history", "tools/none.sh"}).out, "no earlier versions of tools/none.sh\n");

  auto restored = d.home.run({"workshop", "restore", "tools/x.sh", first});
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out, "restored tools/x.sh; it will sync as a new version\n");
  EXPECT_EQ(e2e::slurp(dir() / "tools/x.sh"), "echo one\n");
  auto v = wait_for_entry("tools/x.sh", 3);
  EXPECT_FALSE(find(v, "tools/x.sh")->file.exec);  // restored without execute bits

  auto bad = d.home.run({"workshop", "restore", "tools/x.sh", "../../etc/passwd"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: invalid history id\n");
  auto missing = d.home.run({"workshop", "restore", "tools/x.sh", "1-v1-none"});
  EXPECT_EQ(missing.err, "error: no such version of tools/x.sh\n");
  EXPECT_EQ(d.call("GET", "/v1/workshop/history?path=a%2F..%2Fb").body, R"({"error":"invalid path a/../b"})");
}

TEST_F(WorkshopE2E, LinkWritesInstructionBlocksOnce) {
  ASSERT_NO_FATAL_FAILURE(d.start());
  fs::path project = d.home.root() / "project";
  fs::create_directories(project);
  put(project / "CLAUDE.md", "# Rules\n");
  auto first = d.home.run({"workshop", "link", project.string()});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "updated:\n  " + (project / "CLAUDE.md").string() + "\n  " + (project / "AGENTS.md").string() +
                           "\nFor MCP tools as well: claude mcp add --scope user tervik -- tervik mcp\n");
  EXPECT_EQ(e2e::slurp(project / "CLAUDE.md"), "# Rules\n\n" + workshop::instruction_block(dir().string()));
  auto again = d.home.run({"workshop", "link", project.string()});
  EXPECT_EQ(again.out, "already up to date\nFor MCP tools as well: claude mcp add --scope user tervik -- tervik mcp\n");

  // A file that is not UTF-8 is left alone.
  put(project / "AGENTS.md", "Caf\xe9\n");
  auto refused = d.home.run({"workshop", "link", project.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("is not UTF-8 text; leaving it unchanged"));
  EXPECT_EQ(e2e::slurp(project / "AGENTS.md"), "Caf\xe9\n");

  auto global = d.home.run({"--json", "workshop", "link", "--global"});
  EXPECT_EQ(global.status, 0) << global.err;
  EXPECT_THAT(global.out, HasSubstr((d.home.home() / ".claude/CLAUDE.md").string()));
  EXPECT_TRUE(fs::exists(d.home.home() / ".claude/CLAUDE.md"));

  auto instructions = d.home.run({"workshop", "instructions"});
  EXPECT_EQ(instructions.out, workshop::workshop_instructions(dir().string()) + "\n");
}

TEST_F(WorkshopE2E, AScriptFromAnotherMachineIsApprovedForItsExactContent) {
  // The state a sync from another machine leaves: its signed entry, the
  // file on disk without execute bits.
  SecretKey other = SecretKey::generate();
  const std::string v1 = "#!/bin/sh\necho from the laptop\n";
  workshop::State state;
  state.manifest.entries["tools/deploy.sh"] =
      workshop::sign_workshop_entry(other, "tools/deploy.sh", sha256_hex(v1), v1.size(), true, 1, false);
  put(d.home.data() / workshop::STATE_FILE, json::to_json_indented(state));
  put(dir() / "tools/deploy.sh", v1, 0644);
  ASSERT_NO_FATAL_FAILURE(d.start());

  auto listed = d.home.run({"approvals"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("tools/deploy.sh"));
  EXPECT_THAT(listed.out, HasSubstr(MachineId(other.public_key()).short_id()));  // not in the circle: its short id
  auto v = view();
  ASSERT_TRUE(find(v, "tools/deploy.sh"));
  EXPECT_TRUE(find(v, "tools/deploy.sh")->file.needs_approval);
  EXPECT_THAT(d.home.run({"workshop"}).out, HasSubstr("Approve a script from another machine with"));

  // Content check and review: an approval naming other content is refused.
  auto content = d.call("GET", "/v1/approvals/content?machine=self&path=tools%2Fdeploy.sh");
  EXPECT_EQ(content.body, R"({"path":"tools/deploy.sh","text":")" + std::string("#!/bin/sh\\necho from the laptop\\n") +
                              R"(","truncated":false,"hash":")" + sha256_hex(v1) + "\"}");
  auto stale =
      d.call("POST", "/v1/workshop/approve", R"({"path":"tools/deploy.sh","hash":")" + sha256_hex("old") + "\"}");
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.body,
            R"({"error":"tools/deploy.sh has changed since it was reviewed (now version 1); review it again"})");
  EXPECT_EQ(mode_of(dir() / "tools/deploy.sh"), 0644u);

  auto approved = d.home.run({"approvals", "--approve", "tools/deploy.sh"});
  EXPECT_EQ(approved.status, 0) << approved.err;
  EXPECT_EQ(approved.out, "nothing waits for approval\n");
  EXPECT_EQ(mode_of(dir() / "tools/deploy.sh"), 0755u);
  EXPECT_TRUE(find(view(), "tools/deploy.sh")->file.trusted);

  auto none = d.home.run({"workshop", "approve", "tools/none.sh"});
  EXPECT_EQ(none.err, "error: no workshop file tools/none.sh\n");
  auto elsewhere = d.home.run({"approvals", "--approve", "x.sh", "--on", "nowhere"});
  EXPECT_EQ(elsewhere.err, "error: no machine 'nowhere' in the circle\n");
}

// The approval routes read their bodies in the array form too, with or
// without the content hash at the end.
TEST_F(WorkshopE2E, ApprovalRoutesTakeArrayBodiesWithoutTheHash) {
  SecretKey other = SecretKey::generate();
  workshop::State state;
  const std::vector<std::string> scripts = {"tools/g1.sh", "tools/g2.sh", "tools/g3.sh"};
  for (const auto& path : scripts) {
    std::string content = "#!/bin/sh\necho " + path + "\n";
    state.manifest.entries[path] =
        workshop::sign_workshop_entry(other, path, sha256_hex(content), content.size(), true, 1, false);
    put(dir() / path, content, 0644);
  }
  put(d.home.data() / workshop::STATE_FILE, json::to_json_indented(state));
  ASSERT_NO_FATAL_FAILURE(d.start());

  struct Case {
    const char* route;
    std::string body;
    const char* path;
  };
  const Case cases[] = {
      {"/v1/workshop/approve", R"(["tools/g1.sh"])", "tools/g1.sh"},
      {"/v1/approvals", R"(["self","tools/g2.sh"])", "tools/g2.sh"},
      {"/v1/approvals", R"([null,"tools/g3.sh",")" + sha256_hex("#!/bin/sh\necho tools/g3.sh\n") + "\"]",
       "tools/g3.sh"},
  };
  for (const auto& c : cases) {
    auto r = d.call("POST", c.route, c.body);
    EXPECT_EQ(r.status, 200) << c.route << " " << c.body << ": " << r.body;
    EXPECT_EQ(mode_of(dir() / c.path), 0755u) << c.path;
  }
  // A required member is still required.
  EXPECT_EQ(d.call("POST", "/v1/workshop/approve", "[]").status, 422);
}

// With workshop_enabled false the machine answers other machines with no
// files: the sync route (in the log) and the command line say so.
TEST_F(WorkshopE2E, AMachineThatDoesNotShareItsWorkshopSaysSo) {
  put(d.home.data() / "config.json", R"({"workshop_enabled": false, "workshop_dir": ")" + dir().string() + "\"}");
  put(dir() / "notes/a.md", "# a\n");
  ASSERT_NO_FATAL_FAILURE(d.start());
  auto synced = d.call("POST", "/v1/workshop/sync", "{}");
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_TRUE(find(json::from_json<workshop::WorkshopView>(synced.body), "notes/a.md"));  // the route still scans
  auto cli = d.home.run({"workshop", "sync"});
  EXPECT_EQ(cli.status, 0) << cli.err;
  EXPECT_THAT(cli.out, HasSubstr("notes/a.md"));
  EXPECT_EQ(cli.err, "note: " + std::string(workshop::NOT_SHARED_NOTE) + "\n");
  EXPECT_THAT(d.daemon->out(), HasSubstr(std::string("workshop sync: ") + workshop::NOT_SHARED_NOTE));
}

TEST_F(WorkshopE2E, ASharingMachineSaysNothingMore) {
  ASSERT_NO_FATAL_FAILURE(d.start());
  auto cli = d.home.run({"workshop", "sync"});
  EXPECT_EQ(cli.status, 0);
  EXPECT_EQ(cli.err, "");
  EXPECT_THAT(d.daemon->out(), Not(HasSubstr(workshop::NOT_SHARED_NOTE)));
}

// remote_approvers entries written by hand as names never match (approvals
// are granted by machine id): the daemon says so when it starts.
TEST_F(WorkshopE2E, HandWrittenApproverNamesAreWarnedAboutAtStart) {
  e2e::TestDaemon gamma("Gamma");
  auto circle = e2e::make_circle({&d.home, &gamma.home});
  put(d.home.data() / "config.json", R"({"remote_approvers": [" Gamma ", ")" + circle.ids[1].to_hex() +
                                         R"(", "nobody"], "workshop_dir": ")" + dir().string() + "\"}");
  ASSERT_NO_FATAL_FAILURE(d.start());
  std::string log = d.daemon->out();
  EXPECT_THAT(log, HasSubstr("remote_approvers: \" Gamma \" is not a machine id, so it never matches"));
  EXPECT_THAT(log, HasSubstr("it names " + circle.ids[1].to_hex() + ": write that id instead"));
  EXPECT_THAT(log, HasSubstr("remote_approvers: \"nobody\" is not a machine id"));
  EXPECT_THAT(log, Not(HasSubstr("remote_approvers: \"" + circle.ids[1].to_hex())));
}

}  // namespace
}  // namespace tervik
