// Reading WorkshopView: entries whose file keys stand in the entry's own
// object (author_name checked first), and blocked paths.
#include <gtest/gtest.h>

#include <string>

#include "core/workshop/views.hpp"
#include "tests/cli/read_helpers.hpp"

namespace tervik {
namespace {

using namespace readers_test;
using workshop::BlockedView;
using workshop::WorkshopEntryView;
using workshop::WorkshopFileView;
using workshop::WorkshopView;

// The eight file keys in the daemon's order.
std::string file_keys() {
  // The text has no braces and no comma at either end, so callers can place other keys before or
  // after it or take single pairs out.
  return std::string(R"("path":"bin/deploy.sh","size":120,"version":3,"author":")") + ID_A +
         R"(","exec":true,"updated":1766112000,"trusted":false,"needs_approval":true)";
}

WorkshopEntryView expected_entry() {
  // The last file value is the hash, empty because file_keys() has none. The author's name is held
  // beside the file and not in it.
  return {WorkshopFileView{"bin/deploy.sh", 120, 3, id_a(), true, 1766112000, false, true, ""}, "Laptop"};
}

// One entry read through a whole view.
WorkshopEntryView read_entry(const std::string& entry) {
  // The entry is pasted into the list unchanged, so the caller gives complete JSON text, braces
  // included.
  WorkshopView v =
      json::from_json<WorkshopView>(R"({"dir":"/w","digest":"d","entries":[)" + entry + R"(],"blocked":[]})");
  EXPECT_EQ(v.entries.size(), 1u);
  // at() throws on an empty list, so a lost entry fails the test and does not read out of range.
  return v.entries.at(0);
}

TEST(WorkshopViewReader, EntryKeysInAnyOrder) {
  // The author's name may stand after the file keys, before them, or between unknown ones.
  EXPECT_EQ(read_entry("{" + file_keys() + R"(,"author_name":"Laptop"})"), expected_entry());
  EXPECT_EQ(read_entry(R"({"author_name":"Laptop",)" + file_keys() + "}"), expected_entry());
  // Unknown keys are skipped with their nested values. Even `file` counts as unknown: it is the
  // name of the C++ member, while in JSON the file's keys stand in the entry itself.
  EXPECT_EQ(read_entry(R"({"later":[1,{"a":null}],"author_name":"Laptop",)" + file_keys() + R"(,"file":5})"),
            expected_entry());
  // Written back, the keys come in the daemon's order, the content hash
  // after the eight file keys; a reader without it reads "".
  EXPECT_EQ(json::to_json_compact(expected_entry()), "{" + file_keys() + R"(,"hash":"","author_name":"Laptop"})");
  // Just the hash differs from the usual entry, so the comparison shows that it is read without
  // disturbing the other keys.
  auto with_hash = expected_entry();
  with_hash.file.hash = "ab12";
  EXPECT_EQ(read_entry("{" + file_keys() + R"(,"hash":"ab12","author_name":"Laptop"})"), with_hash);
}

TEST(WorkshopViewReader, ViewAndBlockedPaths) {
  WorkshopView empty = json::from_json<WorkshopView>(R"({"dir":"/w","digest":"","entries":[],"blocked":[]})");
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_TRUE(empty.blocked.empty());
  // The array form takes dir, digest, entries and blocked in that order.
  EXPECT_EQ(json::from_json<WorkshopView>(R"(["/w","",[],[]])"), empty);

  // An array view may hold object entries, and the blocked list mixes both forms, with the second
  // item's keys reversed.
  WorkshopView v = json::from_json<WorkshopView>(
      R"(["/w","abc",[{"author_name":"Laptop",)" + file_keys() +
      R"(}],[["secrets.env","holds a secret"],{"reason":"too large","path":"big.bin"}]])");
  ASSERT_EQ(v.blocked.size(), 2u);
  EXPECT_EQ(v.blocked[0], (BlockedView{"secrets.env", "holds a secret"}));
  EXPECT_EQ(v.blocked[1], (BlockedView{"big.bin", "too large"}));
  EXPECT_EQ(v.entries.at(0), expected_entry());
  // The mixed forms must come back equal from the indented output.
  EXPECT_EQ(json::from_json<WorkshopView>(json::to_json_indented(v)), v);
}

TEST(WorkshopViewReader, EntryFailures) {
  auto view = [](const std::string& entry) {
    return R"({"dir":"/w","digest":"d","entries":[)" + entry + R"(],"blocked":[]})";
  };
  // The keys are taken by value, so each call cuts its own copy and `all` stays whole. The text to
  // cut must match exactly and include one comma; if it is not found, erase throws.
  auto drop = [](std::string keys, const std::string& key_and_value) {
    keys.erase(keys.find(key_and_value), key_and_value.size());
    return keys;
  };
  std::string all = file_keys();
  // The expected order of checks is author_name first, then the file's keys in field order. With
  // path and author_name both absent, author_name is named; with size and exec absent, size is.
  // The cases about file values therefore carry an author_name. An entry is refused as an array,
  // though blocked paths and whole views may be arrays.
  expect_failures<WorkshopView>({
      {"no author_name", view("{" + all + "}"), "missing field `author_name`"},
      {"no author_name and no path", view("{" + drop(all, R"("path":"bin/deploy.sh",)") + "}"),
       "missing field `author_name`"},
      {"only needs_approval missing", view("{" + drop(all, R"(,"needs_approval":true)") + R"(,"author_name":"L"})"),
       "missing field `needs_approval`"},
      {"size and exec missing",
       view("{" + drop(drop(all, R"("size":120,)"), R"("exec":true,)") + R"(,"author_name":"L"})"),
       "missing field `size`"},
      {"path twice", view("{" + all + R"(,"path":"x","author_name":"L"})"), "duplicate field `path`"},
      {"author_name twice", view("{" + all + R"(,"author_name":"L","author_name":"M"})"),
       "duplicate field `author_name`"},
      {"entry as array", view(R"(["bin/deploy.sh",120,3,")" + std::string(ID_A) + R"(",true,1,false,true,"L"])"),
       "invalid type: sequence, expected struct WorkshopEntryView"},
      {"entry as text", view(R"("bin/deploy.sh")"),
       R"(invalid type: string "bin/deploy.sh", expected struct WorkshopEntryView)"},
      {"author not an id", view(R"({"author":"Laptop","author_name":"L"})"), machine_id_error("Laptop")},
      {"negative size", view(R"({"size":-1,"author_name":"L"})"), "invalid value: integer `-1`, expected u64"},
      {"trusted as text", view(R"({"trusted":"yes","author_name":"L"})"),
       R"(invalid type: string "yes", expected a boolean)"},
      {"path as number", view(R"({"path":1,"author_name":"L"})"), "invalid type: integer `1`, expected a string"},
      {"author_name as number", view(R"({"author_name":1})"), "invalid type: integer `1`, expected a string"},
  });
}

// A bad file value is not reported where it stands: the position belongs to the end of the entry,
// since the file is built once the entry's keys have been gathered.
TEST(WorkshopViewReader, FileKeyErrorsPointAfterTheEntry) {
  std::string entry = R"({"size":-1,"author_name":"L"})";
  std::string text = R"({"dir":"/w","digest":"d","entries":[)" + entry + R"(],"blocked":[]})";
  // The text before the entry is 36 characters long and the entry 29, so the expected column is
  // 65, that of the closing brace and not of the -1.
  std::size_t end_of_entry = text.find(entry) + entry.size();
  EXPECT_EQ(error_text<WorkshopView>(text),
            "invalid value: integer `-1`, expected u64 at line 1 column " + std::to_string(end_of_entry));
}

TEST(WorkshopViewReader, ViewFailures) {
  // An error inside a blocked item comes before the view's own absent keys: the fourth case has no
  // dir, digest or entries, yet reason is the field named.
  expect_failures<WorkshopView>({
      {"no blocked", R"({"dir":"/w","digest":"d","entries":[]})", "missing field `blocked`"},
      {"entries as object", R"({"dir":"/w","digest":"d","entries":{},"blocked":[]})",
       "invalid type: map, expected a sequence"},
      {"blocked of one", R"({"dir":"/w","digest":"d","entries":[],"blocked":[["a"]]})",
       "invalid length 1, expected struct BlockedView with 2 elements"},
      {"blocked without reason", R"({"blocked":[{"path":"a"}]})", "missing field `reason`"},
      {"array of three", R"(["/w","d",[]])", "invalid length 3, expected struct WorkshopView with 4 elements"},
  });
}

}  // namespace
}  // namespace tervik
