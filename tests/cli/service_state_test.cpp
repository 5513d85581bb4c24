// Reading ServiceInfo with its Visibility, and the workshop's sync state:
// defaults, tagged variants with the tag after the fields, maps, and the
// exact 128-bit modification times.
#include <gtest/gtest.h>

#include <string>

#include "core/services/records.hpp"
#include "core/workshop/records.hpp"
#include "tests/cli/read_helpers.hpp"

using tervik::services::ServiceInfo;
using tervik::services::Visibility;
using tervik::services::VisibilityCircle;
using tervik::services::VisibilityMachines;

namespace tervik {
namespace {

using namespace readers_test;

TEST(ServiceInfoReader, DefaultsInBothForms) {
  ServiceInfo o = json::from_json<ServiceInfo>(
      R"({"name":"web","host":"127.0.0.1","port":3000,"visibility":{"type":"circle"},"provider":"manual"})");
  EXPECT_EQ(o.protocol, "tcp");
  EXPECT_FALSE(o.description);
  EXPECT_EQ(o.port, 3000);
  EXPECT_TRUE(std::holds_alternative<VisibilityCircle>(o.visibility));

  ServiceInfo a = json::from_json<ServiceInfo>(R"(["web","127.0.0.1",3000,{"type":"circle"},"manual"])");
  EXPECT_EQ(a, o);
  ServiceInfo six = json::from_json<ServiceInfo>(R"(["web","127.0.0.1",3000,{"type":"circle"},"manual","udp"])");
  EXPECT_EQ(six.protocol, "udp");
  EXPECT_FALSE(six.description);
  ServiceInfo seven =
      json::from_json<ServiceInfo>(R"(["web","127.0.0.1",3000,["circle"],"manual","tcp","dev server"])");
  EXPECT_EQ(seven.description, "dev server");
  EXPECT_EQ(json::from_json<ServiceInfo>(json::to_json_compact(seven)), seven);
  EXPECT_EQ(json::to_json_compact(o), R"({"name":"web","host":"127.0.0.1","port":3000,"visibility":{"type":"circle"},)"
                                      R"("provider":"manual","protocol":"tcp","description":null})");
}

TEST(ServiceInfoReader, VisibilityVariants) {
  std::string ids = std::string(R"([")") + ID_A + R"(",")" + ID_B + R"("])";
  Visibility tag_first = json::from_json<Visibility>(R"({"type":"machines","ids":)" + ids + "}");
  Visibility tag_last = json::from_json<Visibility>(R"({"ids":)" + ids + R"(,"type":"machines"})");
  Visibility positional = json::from_json<Visibility>(R"(["machines",)" + ids + "]");
  ASSERT_TRUE(std::holds_alternative<VisibilityMachines>(tag_first));
  EXPECT_EQ(std::get<VisibilityMachines>(tag_first).ids, (std::vector<MachineId>{id_a(), id_b()}));
  EXPECT_EQ(tag_last, tag_first);
  EXPECT_EQ(positional, tag_first);
  EXPECT_EQ(json::from_json<Visibility>(R"({"ids":[1],"type":"circle"})"), Visibility{VisibilityCircle{}});
  EXPECT_EQ(json::to_json_compact(tag_first),
            std::string(R"({"type":"machines","ids":[")") + ID_A + R"(",")" + ID_B + R"("]})");
}

TEST(ServiceInfoReader, Failures) {
  std::string head = R"({"name":"web","host":"h","port":1,"provider":"p","visibility":)";
  expect_failures<ServiceInfo>({
      {"port 70000", R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
      {"negative port", R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {"no provider", R"({"name":"web","host":"h","port":1,"visibility":{"type":"circle"}})",
       "missing field `provider`"},
      {"no visibility", R"({"name":"web","host":"h","port":1,"provider":"p"})", "missing field `visibility`"},
      {"nothing", R"({})", "missing field `name`"},
      {"two names", R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {"array of two", R"(["web","h"])", "invalid length 2, expected struct ServiceInfo with 7 elements"},
      {"array of eight", R"(["web","h",1,["circle"],"p","tcp",null,1])", "trailing characters"},
      {"a number", "5", "invalid type: integer `5`, expected struct ServiceInfo"},
      {"visibility without tag", head + R"({"ids":[]}})", "missing field `type`"},
      {"visibility unknown", head + R"({"type":"everyone"}})",
       "unknown variant `everyone`, expected `circle` or `machines`"},
      {"machines without ids", head + R"({"type":"machines"}})", "missing field `ids`"},
      {"machines with ids twice", head + R"({"type":"machines","ids":[],"ids":[]}})", "duplicate field `ids`"},
      {"machines with a bad id", head + R"({"type":"machines","ids":["studio"]}})", machine_id_error("studio")},
      {"machines array without ids", head + R"(["machines"]})",
       "invalid length 0, expected struct variant Visibility::Machines with 1 element"},
      {"visibility as text", head + R"("circle"})",
       R"(invalid type: string "circle", expected internally tagged enum Visibility)"},
      {"tag as number", head + R"({"type":0}})", "invalid type: integer `0`, expected variant identifier"},
  });
}

TEST(WorkshopStateReader, ReadsStateWithMaps) {
  std::string entry = std::string(R"({"hash":"ab","size":3,"exec":true,"version":2,"author":")") + ID_A +
                      R"(","deleted":false,"ts":1766112000,"sig":"cd","extra":null})";
  std::string text = R"({"blocked":{"secrets.env":"holds a secret"},"manifest":{"entries":{"b.sh":)" + entry +
                     R"(,"a.sh":)" + entry +
                     R"(}},"local":{"a.sh":{"mtime_ns":1,"size":1},"a.sh":{"mtime_ns":1766112000123456789,"size":3}}})";
  workshop::State s = json::from_json<workshop::State>(text);
  ASSERT_EQ(s.manifest.entries.size(), 2u);
  EXPECT_EQ(s.manifest.entries.begin()->first, "a.sh");  // ordered by path
  const workshop::FileEntry& e = s.manifest.entries.at("b.sh");
  EXPECT_EQ(e, (workshop::FileEntry{"ab", 3, true, 2, id_a(), false, 1766112000, "cd"}));
  // The later value of a path given twice wins; 19 digits read exactly.
  ASSERT_EQ(s.local.size(), 1u);
  EXPECT_TRUE(s.local.at("a.sh").mtime_ns == static_cast<json::u128>(1766112000123456789ull));
  EXPECT_EQ(s.local.at("a.sh").size, 3u);
  EXPECT_EQ(s.blocked.at("secrets.env"), "holds a secret");

  // Written back and read again, nothing changes; the positional form reads too.
  EXPECT_EQ(json::from_json<workshop::State>(json::to_json_indented(s)), s);
  EXPECT_EQ(json::from_json<workshop::State>(R"([[{}],{},{}])"), workshop::State{});
}

TEST(WorkshopStateReader, ModificationTimesBeyondSixtyFourBits) {
  // 2^100 + 1: only an exact digit-for-digit read keeps the last unit.
  workshop::LocalMeta m =
      json::from_json<workshop::LocalMeta>(R"({"mtime_ns":1267650600228229401496703205377,"size":0})");
  json::u128 expected = (static_cast<json::u128>(1) << 100) + 1;
  EXPECT_TRUE(m.mtime_ns == expected);
  EXPECT_EQ(json::to_json_compact(m), R"({"mtime_ns":1267650600228229401496703205377,"size":0})");
  EXPECT_EQ(json::from_json<workshop::LocalMeta>(R"([12,4])"), (workshop::LocalMeta{12, 4}));
}

TEST(WorkshopStateReader, Failures) {
  expect_failures<workshop::LocalMeta>({
      {"negative mtime", R"({"mtime_ns":-5,"size":0})", "number out of range"},
      {"mtime beyond 128 bits", R"({"mtime_ns":340282366920938463463374607431768211456,"size":0})",
       "number out of range"},
      {"mtime as text", R"({"mtime_ns":"5","size":0})", "invalid number"},
      {"mtime with leading zero", R"({"mtime_ns":05,"size":0})", "invalid number"},
      {"no size", R"({"mtime_ns":5})", "missing field `size`"},
      {"no mtime", R"({"size":5})", "missing field `mtime_ns`"},
      {"array of one", R"([5])", "invalid length 1, expected struct LocalMeta with 2 elements"},
  });
  expect_failures<workshop::FileEntry>({
      {"no sig",
       std::string(R"({"hash":"ab","size":3,"exec":true,"version":2,"author":")") + ID_A +
           R"(","deleted":false,"ts":1})",
       "missing field `sig`"},
      {"no size and no ts", R"({"hash":"ab"})", "missing field `size`"},
      {"array of seven", std::string(R"(["ab",3,true,2,")") + ID_A + R"(",false,1])",
       "invalid length 7, expected struct FileEntry with 8 elements"},
      {"bad author", R"({"author":"me"})", machine_id_error("me")},
  });
  expect_failures<workshop::State>({
      {"local as list", R"({"manifest":{"entries":{}},"local":[],"blocked":{}})",
       "invalid type: sequence, expected a map"},
      {"no blocked", R"({"manifest":{"entries":{}},"local":{}})", "missing field `blocked`"},
      {"no entries", R"({"manifest":{},"local":{},"blocked":{}})", "missing field `entries`"},
      {"manifest of none", R"({"manifest":[],"local":{},"blocked":{}})",
       "invalid length 0, expected struct Manifest with 1 element"},
      {"array of two", R"([[{}],{}])", "invalid length 2, expected struct State with 3 elements"},
      {"two manifests", R"({"manifest":[{}],"manifest":[{}]})", "duplicate field `manifest`"},
      {"blocked reason as number", R"({"manifest":[{}],"local":{},"blocked":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
  });
}

}  // namespace
}  // namespace tervik
