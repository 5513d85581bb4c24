// Reading MachineView: required and optional keys, the positional form with
// its one default, and the machine id check.
#include <gtest/gtest.h>

#include <string>

#include "core/config/machine_view.hpp"
#include "tests/cli/read_helpers.hpp"

using tervik::config::MachineView;

namespace tervik {
namespace {

using namespace readers_test;

// Holds exactly the six keys that have no default, each with a value the tests below rely on. The
// closing brace has to stay the last character, because callers drop it with pop_back() to append
// more keys. The spelling matters too: Failures cuts keys out by searching for their exact text,
// commas included.
std::string required_only() {
  return std::string(R"({"id":")") + ID_A +
         R"(","name":"Studio","slug":"studio","is_self":false,"is_controller":true,"online":false})";
}

// An optional key that is left out and one that is written as null both end up as an empty
// optional. The flags are not all equal, so a reader that mixed up is_self, is_controller and
// online would be noticed through is_controller.
TEST(MachineViewReader, RequiredKeysOnlyAndNullsReadTheSame) {
  MachineView v = json::from_json<MachineView>(required_only());
  EXPECT_EQ(v.id, id_a());
  EXPECT_EQ(v.name, "Studio");
  EXPECT_EQ(v.slug, "studio");
  EXPECT_FALSE(v.is_self);
  EXPECT_TRUE(v.is_controller);
  EXPECT_FALSE(v.online);
  EXPECT_FALSE(v.last_seen);
  EXPECT_FALSE(v.platform);
  EXPECT_FALSE(v.version);
  EXPECT_FALSE(v.connection);
  EXPECT_FALSE(v.latency_ms);
  EXPECT_FALSE(v.last_error);

  std::string nulls = required_only();
  // Removing the final brace reopens the object, so the six null keys join the required ones and
  // the new text closes it again.
  nulls.pop_back();
  nulls += R"(,"last_seen":null,"platform":null,"version":null,"connection":null,)"
           R"("latency_ms":null,"last_error":null})";
  // Compares the whole struct, so this one line covers the null spelling of all the optional
  // fields at once.
  EXPECT_EQ(json::from_json<MachineView>(nulls), v);
}

// The second text carries the same values in reverse order, with id last and an undeclared key
// near the front. The value of that key is an object holding an array with a null, so the reader
// has to skip a nested value and not just a scalar.
TEST(MachineViewReader, KeyOrderAndUndeclaredKeysDoNotMatter) {
  std::string in_order = std::string(R"({"id":")") + ID_A +
                         R"(","name":"Studio","slug":"studio","is_self":true,"is_controller":false,)"
                         R"("online":true,"last_seen":100,"platform":"macos","version":"0.3.3",)"
                         R"("connection":"direct","latency_ms":0,"last_error":"timed out"})";
  std::string shuffled = std::string(R"({"last_error":"timed out","future":{"a":[1,null]},)") +
                         R"("latency_ms":0,"connection":"direct","version":"0.3.3","platform":"macos",)"
                         R"("last_seen":100,"online":true,"is_controller":false,"is_self":true,)"
                         R"("slug":"studio","name":"Studio","id":")" +
                         ID_A + R"("})";
  MachineView a = json::from_json<MachineView>(in_order);
  EXPECT_EQ(json::from_json<MachineView>(shuffled), a);
  EXPECT_EQ(a.latency_ms, 0u);  // zero is a latency, not an absent one
  EXPECT_EQ(a.last_seen, 100u);
  EXPECT_EQ(a.connection, "direct");
}

// In the array form the position alone picks the field, in the order the keys have in the writer's
// output. The three booleans here are is_self, is_controller and online, so only the third is
// true; 17 lands in latency_ms and the closing null in last_error.
TEST(MachineViewReader, PositionalForm) {
  std::string twelve =
      std::string(R"([")") + ID_A + R"(","Studio","studio",false,false,true,5,"macos","0.3.3","relay",17,null])";
  MachineView v = json::from_json<MachineView>(twelve);
  EXPECT_EQ(v.latency_ms, 17u);
  EXPECT_EQ(v.connection, "relay");
  EXPECT_FALSE(v.last_error);
  EXPECT_TRUE(v.online);

  // Stops after version, the ninth element, so each case that uses it continues with connection.
  std::string head = std::string(R"([")") + ID_A + R"(","Studio","studio",false,false,true,5,"macos","0.3.3")";
  // The number in the message is the zero-based index of the first element that is needed and
  // absent, not the count given. With ten elements, index 10 (latency_ms) falls back to its
  // default and index 11 (last_error) fails, hence 11 for both ten and eleven elements. Eight
  // elements stop at version, nine at connection. A thirteenth element is no length error: twelve
  // are read, and the rest is left over as trailing characters.
  expect_failures<MachineView>({
      // latency_ms has a default, last_error after it has none
      {"ten elements", head + ",null]", "invalid length 11, expected struct MachineView with 12 elements"},
      {"eleven elements", head + ",null,7]", "invalid length 11, expected struct MachineView with 12 elements"},
      {"eight elements", std::string(R"([")") + ID_A + R"(","S","s",false,false,true,5,"macos"])",
       "invalid length 8, expected struct MachineView with 12 elements"},
      {"nine elements", std::string(R"([")") + ID_A + R"(","S","s",false,false,true,5,"macos",null])",
       "invalid length 9, expected struct MachineView with 12 elements"},
      {"thirteen elements", head + ",null,7,null,1]", "trailing characters"},
  });
}

TEST(MachineViewReader, Failures) {
  std::string base = required_only();
  // The argument must occur in the text letter for letter: for a text that is not found, find()
  // gives npos and erase() throws std::out_of_range. It also has to bring one comma along, the
  // trailing one for the first key and the leading one for the last, or the rest is no longer
  // valid JSON.
  auto without = [&](const std::string& key_and_value) {
    std::string s = base;
    auto at = s.find(key_and_value);
    s.erase(at, key_and_value.size());
    return s;
  };
  // Appends to a complete object, so a key that is already there becomes a duplicate; the
  // "duplicate name" case depends on that.
  auto with = [&](const std::string& extra) {
    std::string s = base;
    s.pop_back();
    return s + "," + extra + "}";
  };
  // Shows which fault wins when there are several. A bad value is reported as soon as it is read,
  // so the objects with only "online" or only "id" fail on that value and not on their missing
  // keys. Missing keys are looked for afterwards, in field order: without slug and online, slug is
  // named.
  expect_failures<MachineView>({
      {"no online", without(R"(,"online":false)"), "missing field `online`"},
      {"no id", without(std::string(R"("id":")") + ID_A + R"(",)"), "missing field `id`"},
      {"no slug, no online",
       std::string(R"({"id":")") + ID_A + R"(","name":"S","is_self":false,"is_controller":false})",
       "missing field `slug`"},
      {"negative last_seen", with(R"("last_seen":-1)"), "invalid value: integer `-1`, expected u64"},
      {"fractional latency", with(R"("latency_ms":1.5)"), "invalid type: floating point `1.5`, expected u64"},
      {"online as text", R"({"online":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"duplicate name", with(R"("name":"Again")"), "duplicate field `name`"},
      {"bad id", R"({"id":"xyz"})", machine_id_error("xyz")},
      // Hex in either case is an id: the next fault is the missing name.
      {"upper-case id", std::string(R"({"id":"3B6A27BCCEB6A42D62A3A8D02A6F0D73653215771DE243A63AC048A18B59DA29"})"),
       "missing field `name`"},
      {"a string", R"("studio")", "invalid type: string \"studio\", expected struct MachineView"},
      {"null", "null", "invalid type: null, expected struct MachineView"},
  });
}

// Only id, name and slug are set, so the rest shows the defaults: false for the flags and null for
// the optionals. The writer spells empty optionals out instead of dropping their keys, and reading
// the text back gives an equal value.
TEST(MachineViewWriter, UnknownMachineWritesAllTwelveKeys) {
  MachineView v;
  v.id = id_b();
  v.name = "d75a980182";
  v.slug = "d75a980182";
  EXPECT_EQ(json::to_json_compact(v),
            std::string(R"({"id":")") + ID_B +
                R"(","name":"d75a980182","slug":"d75a980182","is_self":false,"is_controller":false,)"
                R"("online":false,"last_seen":null,"platform":null,"version":null,"connection":null,)"
                R"("latency_ms":null,"last_error":null})");
  EXPECT_EQ(json::from_json<MachineView>(json::to_json_compact(v)), v);
}

}  // namespace
}  // namespace tervik
