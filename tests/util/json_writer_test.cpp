// Both written forms, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "core/util/json.hpp"
#include "core/util/json_value.hpp"
#include "util/json_test_records.hpp"

namespace tervik::json {
namespace {

using namespace testrec;

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"tab\tnl\nesc\x1b", R"("tab\tnl\nesc\u001b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\r", R"("\b\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"a/b \x7f caf\xc3\xa9 \xe2\x80\xa6", "\"a/b \x7f caf\xc3\xa9 \xe2\x80\xa6\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_compact(c.text), c.written);
    EXPECT_EQ(from_json<std::string>(c.written), c.text);
  }
}

TEST(JsonWriter, Integers) {
  Kinds k;
  k.code = -42;
  k.size = UINT64_MAX;
  k.port = 65535;
  k.viewers = 0;
  EXPECT_EQ(
      to_json_compact(k),
      R"({"text":"","path":"","flag":false,"port":65535,"code":-42,"size":18446744073709551615,"viewers":0,"mtime":0})");
}

TEST(JsonWriter, EmptyContainersAndIndentation) {
  Value v = Value::Object{{"a", 1}, {"b", Value::Array{}}};
  EXPECT_EQ(to_json_indented(v), "{\n  \"a\": 1,\n  \"b\": []\n}");
  EXPECT_EQ(to_json_compact(v), R"({"a":1,"b":[]})");
  Value nested = Value::Object{{"list", Value::Array{1, Value::Object{}}}, {"m", Value::Object{{"k", nullptr}}}};
  EXPECT_EQ(to_json_indented(nested),
            "{\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {}\n"
            "  ],\n"
            "  \"m\": {\n"
            "    \"k\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_json_indented(Value::Array{}), "[]");
  EXPECT_EQ(to_json_indented(Value::Object{}), "{}");
  EXPECT_EQ(to_json_compact(Manifest{}), R"({"entries":{}})");
  EXPECT_EQ(to_json_indented(Manifest{}), "{\n  \"entries\": {}\n}");
}

TEST(JsonWriter, MapsWriteKeysInByteOrder) {
  Manifest m;
  m.entries["b"] = Pair{"x", 1};
  m.entries["B"] = Pair{"y", 2};
  m.entries["a"] = Pair{"z", 3};
  EXPECT_EQ(to_json_compact(m), R"({"entries":{"B":{"a":"y","b":2},"a":{"a":"z","b":3},"b":{"a":"x","b":1}}})");
}

TEST(JsonWriter, RecordsInBothForms) {
  ServiceInfo s{"web", "h", 8080, std::nullopt, "tcp", "d"};
  EXPECT_EQ(to_json_compact(s),
            R"({"name":"web","host":"h","port":8080,"provider":null,"protocol":"tcp","description":"d"})");
  EXPECT_EQ(to_json_indented(s),
            "{\n"
            "  \"name\": \"web\",\n"
            "  \"host\": \"h\",\n"
            "  \"port\": 8080,\n"
            "  \"provider\": null,\n"
            "  \"protocol\": \"tcp\",\n"
            "  \"description\": \"d\"\n"
            "}");
}

TEST(JsonWriter, Floats) {
  struct Case {
    double v;
    std::string text;
  };
  const Case cases[] = {{1.5, "1.5"},
                        {1.0, "1.0"},
                        {-0.0, "-0.0"},
                        {1e20, "1e20"},
                        {1e16, "1e16"},
                        {1e15, "1000000000000000.0"},
                        {0.1, "0.1"},
                        {1e-7, "1e-7"},
                        {0.0001, "0.0001"},
                        {123.456, "123.456"},
                        {1.2345e-30, "1.2345e-30"}};
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_compact(Value(c.v)), c.text);
    EXPECT_EQ(from_json<Value>(c.text), Value(c.v)) << c.text;
  }
}

}  // namespace
}  // namespace tervik::json
