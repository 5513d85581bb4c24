// Reading DoctorReport and ApprovalsView: their lists, elements in object
// and positional form, and the element errors.
#include <gtest/gtest.h>

#include <string>

#include "core/daemon/doctor_report.hpp"
#include "core/workshop/views.hpp"
#include "tests/cli/read_helpers.hpp"

using tervik::daemon::DoctorCheck;
using tervik::daemon::DoctorReport;

namespace tervik {
namespace {

using namespace readers_test;
using workshop::ApprovalItem;
using workshop::ApprovalsView;

// A record can be read from an object by key or from an array by position, and both forms may be
// mixed in one document.
TEST(DoctorReportReader, ChecksInBothForms) {
  EXPECT_TRUE(json::from_json<DoctorReport>(R"({"checks":[]})").checks.empty());
  // The outer array is the report with its single field; the inner one is that field, an empty
  // list of checks.
  EXPECT_TRUE(json::from_json<DoctorReport>(R"([[]])").checks.empty());

  // The undeclared key "other" is skipped. The first check is positional, in the order name,
  // status, detail; the second has its keys in another order, which makes no difference in object
  // form.
  DoctorReport r = json::from_json<DoctorReport>(R"({"other":1,"checks":[["control","ok","port 7770"],)"
                                                 R"({"detail":"no relay","status":"unknown","name":"relay"}]})");
  // Fatal on a mismatch, because the next lines index both elements.
  ASSERT_EQ(r.checks.size(), 2u);
  EXPECT_EQ(r.checks[0], (DoctorCheck{"control", "ok", "port 7770"}));
  // A status other than ok, warn or fail is kept as it came.
  EXPECT_EQ(r.checks[1], (DoctorCheck{"relay", "unknown", "no relay"}));
}

TEST(DoctorReportReader, Failures) {
  // Each row holds a label, the input and the expected reason. A positional check that is too
  // short reports its length, while one that is too long is read up to its third value and then
  // stops at the fourth with "trailing characters". An empty object reports `name`, the first
  // field; an object with name and status gets as far as `detail`.
  expect_failures<DoctorReport>({
      {"checks as object", R"({"checks":{}})", "invalid type: map, expected a sequence"},
      {"no checks", R"({})", "missing field `checks`"},
      {"check of two", R"({"checks":[["a","ok"]]})", "invalid length 2, expected struct DoctorCheck with 3 elements"},
      {"check of four", R"({"checks":[["a","ok","d","e"]]})", "trailing characters"},
      {"check as text", R"({"checks":["a"]})", R"(invalid type: string "a", expected struct DoctorCheck)"},
      {"check without detail", R"({"checks":[{"name":"a","status":"ok"}]})", "missing field `detail`"},
      {"check without anything", R"({"checks":[{}]})", "missing field `name`"},
      {"status twice", R"({"checks":[{"name":"a","status":"ok","status":"warn","detail":""}]})",
       "duplicate field `status`"},
      {"trailing comma", R"({"checks":[["a","ok","d"],]})", "trailing comma"},
      {"report of two", R"([[],1])", "trailing characters"},
      {"empty report array", R"([])", "invalid length 0, expected struct DoctorReport with 1 element"},
  });
}

// Gives six of the twelve fields of MachineView. The items built from it are read successfully, so
// a machine in object form may leave out the other six.
std::string machine_json() {
  return std::string(R"({"id":")") + ID_B +
         R"(","name":"Studio","slug":"studio","is_self":false,"is_controller":false,"online":true})";
}

// `extra` is pasted in right before the closing brace, so it must be empty or begin with a comma.
// The Failures test searches this text for the exact spelling of "version" and "can_approve"; if
// they change here, its find() returns npos and the edit throws.
std::string item_json(const std::string& extra = "") {
  return R"({"machine":)" + machine_json() + R"(,"path":"bin/deploy.sh","author":")" + ID_A +
         R"(","author_name":"Laptop","version":3,"size":120,"can_approve":true)" + extra + "}";
}

TEST(ApprovalsViewReader, ItemsInBothForms) {
  EXPECT_TRUE(json::from_json<ApprovalsView>(R"({"items":[]})").items.empty());

  // The undeclared "later" holds an object with a list inside, so skipping it means passing over a
  // whole nested value.
  ApprovalsView v = json::from_json<ApprovalsView>(R"({"items":[)" + item_json(R"(,"later":{"a":[]})") + "]}");
  ASSERT_EQ(v.items.size(), 1u);
  const ApprovalItem& item = v.items[0];
  EXPECT_EQ(item.machine.id, id_b());
  EXPECT_EQ(item.machine.name, "Studio");
  EXPECT_EQ(item.path, "bin/deploy.sh");
  EXPECT_EQ(item.author, id_a());
  EXPECT_EQ(item.author_name, "Laptop");
  EXPECT_EQ(item.version, 3u);
  EXPECT_EQ(item.size, 120u);
  EXPECT_TRUE(item.can_approve);

  // The seven values follow the order of ApprovalItem's fields. The machine stays in object form,
  // which shows that the form is chosen per record and not for the whole document.
  std::string positional = "[" + machine_json() + R"(,"bin/deploy.sh",")" + ID_A + R"(","Laptop",3,120,true])";
  // Comparing with `v` checks every compared field at once, first with the view as an object and
  // then with the view as an array too.
  EXPECT_EQ(json::from_json<ApprovalsView>(R"({"items":[)" + positional + "]}"), v);
  EXPECT_EQ(json::from_json<ApprovalsView>(R"([[)" + positional + "]]"), v);
}

TEST(ApprovalsViewReader, Failures) {
  std::string without_can = item_json();
  // 19 is the length of `,"can_approve":true`. The leading comma goes as well, so the text stays
  // valid JSON and the missing field is the one error left.
  without_can.erase(without_can.find(R"(,"can_approve":true)"), 19);
  std::string negative = item_json();
  // 11 is the length of `"version":3`; the replacement differs by the minus sign alone.
  negative.replace(negative.find(R"("version":3)"), 11, R"("version":-3)");
  // An error in a value ends the reading at once, while missing fields are noticed at the end of
  // the object. That is why `{"author":"Laptop"}` complains about the id and not about the absent
  // `machine`, although `machine` is the first field.
  expect_failures<ApprovalsView>({
      {"no can_approve", R"({"items":[)" + without_can + "]}", "missing field `can_approve`"},
      {"negative version", R"({"items":[)" + negative + "]}", "invalid value: integer `-3`, expected u64"},
      {"item of two", R"({"items":[[)" + machine_json() + R"(,"p"]]})",
       "invalid length 2, expected struct ApprovalItem with 7 elements"},
      {"item as number", R"({"items":[7]})", "invalid type: integer `7`, expected struct ApprovalItem"},
      {"items as object", R"({"items":{}})", "invalid type: map, expected a sequence"},
      {"empty item", R"({"items":[{}]})", "missing field `machine`"},
      {"machine view short", R"({"items":[{"machine":[]}]})",
       "invalid length 0, expected struct MachineView with 12 elements"},
      {"author not an id", R"({"items":[{"author":"Laptop"}]})", machine_id_error("Laptop")},
      {"can_approve as text", R"({"items":[{"can_approve":"yes"}]})",
       R"(invalid type: string "yes", expected a boolean)"},
  });
}

}  // namespace
}  // namespace tervik
