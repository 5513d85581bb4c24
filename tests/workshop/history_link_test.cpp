// History and restore, and the instruction blocks of CLAUDE.md, AGENTS.md
// and GEMINI.md.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "core/util/hash.hpp"
#include "core/workshop/history.hpp"
#include "core/workshop/link.hpp"
#include "core/workshop/scan.hpp"
#include "workshop/support.hpp"
#include "tests/support/error_text.hpp"

namespace tervik {
namespace {

using tervik::testing::error_text;
using namespace workshop;
using namespace workshop_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class History : public ::testing::Test {
 protected:
  TempDir tmp;
  Machine m{tmp.path(), "m"};
};

TEST_F(History, ListingIsNewestFirstAndReadsIdsLeniently) {
  EXPECT_TRUE(list_history(*m.ws, "none.txt").empty());
  auto folder = m.ws->history_dir() / "a/b.txt";
  for (const char* name : {"100-v1-aaaaaaaa", "200-v2-bbbbbbbb", "200-local", "+300-v3-", "notes", "x-y"}) {
    put(folder / name, name);
  }
  fs::create_directories(folder / "999-dir");
  std::vector<std::string> ids;
  for (auto& e : list_history(*m.ws, "a/b.txt")) ids.push_back(e.id + "@" + std::to_string(e.saved_at) + ":" + e.label);
  EXPECT_THAT(ids, ElementsAre("+300-v3-@300:v3-", "200-v2-bbbbbbbb@200:v2-bbbbbbbb", "200-local@200:local",
                               "100-v1-aaaaaaaa@100:v1-aaaaaaaa", "x-y@0:y", "notes@0:"));
  EXPECT_EQ(list_history(*m.ws, "a/b.txt")[0].size, 8u);
  EXPECT_EQ(error_text([&] { list_history(*m.ws, "a/../b"); }), "invalid path a/../b");
  EXPECT_EQ(parse_history_time("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(parse_history_time("18446744073709551616"), 0u);
}

TEST_F(History, RestoreIsALocalEditThatTheScanSigns) {
  put(m.dir / "tools/x.sh", "one", 0755);
  scan_workshop(*m.ws);
  put(m.dir / "tools/x.sh", "two", 0755);
  ::utimensat(AT_FDCWD, (m.dir / "tools/x.sh").c_str(), nullptr, 0);
  scan_workshop(*m.ws);
  auto versions = list_history(*m.ws, "tools/x.sh");
  ASSERT_EQ(versions.size(), 2u);
  std::string first_id;
  for (auto& v : versions) {
    if (v.label.starts_with("v1-")) first_id = v.id;
  }
  ASSERT_FALSE(first_id.empty());

  // Edited and not yet scanned: the restore keeps that content too, even
  // when its copy gets the label of the scan's copy in the same second.
  put(m.dir / "tools/x.sh", "three", 0755);
  restore_history_copy(*m.ws, "tools/x.sh", first_id);
  EXPECT_EQ(slurp(m.dir / "tools/x.sh"), "one");
  EXPECT_EQ(mode_of(m.dir / "tools/x.sh") & 0111, 0u);  // written without execute bits
  std::set<std::string> kept;
  for (auto& v : list_history(*m.ws, "tools/x.sh")) kept.insert(slurp(m.ws->history_dir() / "tools/x.sh" / v.id));
  EXPECT_EQ(kept, (std::set<std::string>{"one", "two", "three"}));
  // The same bytes saved twice in one second make one copy.
  save_history_copy(*m.ws, "tools/x.sh", nullptr);
  save_history_copy(*m.ws, "tools/x.sh", nullptr);
  EXPECT_EQ(list_history(*m.ws, "tools/x.sh").size(), 4u);
  ASSERT_EQ(scan_workshop(*m.ws), 1u);
  auto e = m.ws->state().manifest.entries.at("tools/x.sh");
  EXPECT_EQ(e.version, 3u);
  EXPECT_FALSE(e.exec);
  EXPECT_EQ(e.hash, sha256_hex("one"));
}

TEST_F(History, ARestoreIntoAWorkshopFolderThatIsGoneDeletesNothing) {
  put(m.dir / "a.txt", "a");
  put(m.dir / "b.txt", "b");
  ASSERT_EQ(scan_workshop(*m.ws), 2u);
  std::string id = list_history(*m.ws, "a.txt").at(0).id;
  fs::path away = m.dir.string() + ".away";
  fs::rename(m.dir, away);
  EXPECT_EQ(error_text([&] { restore_history_copy(*m.ws, "a.txt", id); }),
            "the workshop folder " + m.dir.string() + " is missing");
  EXPECT_FALSE(fs::exists(m.dir));
  EXPECT_ANY_THROW(scan_workshop(*m.ws));
  // Back in its place, nothing was taken for deleted.
  fs::rename(away, m.dir);
  EXPECT_EQ(scan_workshop(*m.ws), 0u);
  EXPECT_FALSE(m.ws->state().manifest.entries.at("b.txt").deleted);
}

TEST_F(History, RestoreRefusesBadIdsAndMissingCopies) {
  for (const char* id : {"", "../x", ".hidden", "a/b"}) {
    EXPECT_EQ(error_text([&] { restore_history_copy(*m.ws, "x.txt", id); }), "invalid history id") << id;
  }
  EXPECT_EQ(error_text([&] { restore_history_copy(*m.ws, "x.txt", "1-v1-abc"); }), "no such version of x.txt");
  EXPECT_EQ(error_text([&] { restore_history_copy(*m.ws, ".x", "1-v1-abc"); }), "invalid path .x");
}

TEST(InstructionBlock, PlacedReplacedOrAppended) {
  const std::string block = instruction_block("/w");
  EXPECT_THAT(block, ::testing::StartsWith("<!-- tervik:workshop -->\n## Tervik workshop\n\nShared scripts, tools and "
                                           "skills for all of my machines live in `/w`.\n"));
  EXPECT_THAT(block, ::testing::EndsWith("prefer its `workshop_*` tools.\n<!-- /tervik:workshop -->\n"));
  const std::string old_block = "<!-- tervik:workshop -->\nold body\n<!-- /tervik:workshop -->";
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"", block},
      {" \n\t\n", block},
      {"# Project\n\nRules.\n\n\n", "# Project\n\nRules.\n\n" + block},
      {"  indented first line  \n", "  indented first line\n\n" + block},
      {"before\n" + old_block + "\n\n\nafter\n", "before\n" + block + "after\n"},
      {old_block, block},
      {"only <!-- /tervik:workshop --> then <!-- tervik:workshop -->",
       "only <!-- /tervik:workshop --> then <!-- tervik:workshop -->\n\n" + block},
      {"start only <!-- tervik:workshop -->\n", "start only <!-- tervik:workshop -->\n\n" + block},
  };
  for (const auto& c : cases) EXPECT_EQ(with_instruction_block(c.text, block), c.expected) << c.text;
  EXPECT_EQ(with_instruction_block(block, block), block);
}

class Linking : public ::testing::Test {
 protected:
  WorkshopLinkResult link(std::optional<std::string> project, bool global, bool with_home = true) {
    return link_workshop("/w", WorkshopLinkRequest{std::move(project), global},
                         with_home ? std::optional<fs::path>(home) : std::nullopt);
  }
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path project = tmp.path() / "app";
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(project);
  }
};

TEST_F(Linking, ProjectFilesAreWrittenOnceThenLeftAlone) {
  auto first = link(project.string(), false);
  EXPECT_EQ(first.files,
            (std::vector<std::string>{(project / "CLAUDE.md").string(), (project / "AGENTS.md").string()}));
  EXPECT_EQ(first.mcp_hint, "claude mcp add --scope user tervik -- tervik mcp");
  EXPECT_EQ(slurp(project / "CLAUDE.md"), instruction_block("/w"));
  EXPECT_TRUE(link(project.string(), false).files.empty());

  // Text around the block stays; an outdated block is replaced.
  put(project / "AGENTS.md", "# Agents\n\n<!-- tervik:workshop -->\nold\n<!-- /tervik:workshop -->\n\nTail.\n", 0600);
  auto second = link(project.string(), false);
  EXPECT_EQ(second.files, (std::vector<std::string>{(project / "AGENTS.md").string()}));
  EXPECT_EQ(slurp(project / "AGENTS.md"), "# Agents\n\n" + instruction_block("/w") + "Tail.\n");
  EXPECT_EQ(mode_of(project / "AGENTS.md"), 0600u);  // its permissions are kept
}

TEST_F(Linking, UnreadableOrNonUtf8FilesAreNeverOverwritten) {
  const std::string latin1 = "Caf\xe9 notes\n";
  put(project / "CLAUDE.md", latin1);
  EXPECT_EQ(error_text([&] { link(project.string(), false); }),
            (project / "CLAUDE.md").string() + " is not UTF-8 text; leaving it unchanged");
  EXPECT_EQ(slurp(project / "CLAUDE.md"), latin1);
  EXPECT_FALSE(fs::exists(project / "AGENTS.md"));

  fs::remove(project / "CLAUDE.md");
  fs::create_directories(project / "CLAUDE.md");  // cannot be read as a file
  EXPECT_THAT(error_text([&] { link(project.string(), false); }),
              HasSubstr("reading " + (project / "CLAUDE.md").string()));
  EXPECT_TRUE(fs::is_directory(project / "CLAUDE.md"));
}

TEST_F(Linking, ALinkedInstructionFileStaysALink) {
  put(project / "AGENTS.md", "# Shared rules\n");
  fs::create_symlink("AGENTS.md", project / "CLAUDE.md");
  auto result = link(project.string(), false);
  EXPECT_EQ(result.files, (std::vector<std::string>{(project / "CLAUDE.md").string()}));
  EXPECT_TRUE(fs::is_symlink(project / "CLAUDE.md"));
  EXPECT_EQ(slurp(project / "AGENTS.md"), "# Shared rules\n\n" + instruction_block("/w"));
}

TEST_F(Linking, GlobalTargetsAndRefusals) {
  auto created = link(std::nullopt, true);
  EXPECT_EQ(created.files, (std::vector<std::string>{(home / ".claude/CLAUDE.md").string()}));
  fs::create_directories(home / ".codex");
  fs::create_directories(home / ".gemini");
  auto both = link(std::string(""), true);
  EXPECT_EQ(both.files,
            (std::vector<std::string>{(home / ".codex/AGENTS.md").string(), (home / ".gemini/GEMINI.md").string()}));

  EXPECT_EQ(error_text([&] { link(std::nullopt, false); }), "choose a project directory or global");
  EXPECT_EQ(error_text([&] { link(std::nullopt, true, false); }), "choose a project directory or global");
  EXPECT_EQ(error_text([&] { link((tmp.path() / "none").string(), false); }),
            (tmp.path() / "none").string() + " is not a directory");
  EXPECT_EQ(error_text([&] { link(std::string("~/app"), false, false); }), "HOME is not set");
  fs::create_directories(home / "app");
  EXPECT_EQ(link(std::string("~/app"), false).files.size(), 2u);
}

}  // namespace
}  // namespace tervik
