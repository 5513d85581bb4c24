// Generic values (member order, numbers, copies) and the error body.
#include <gtest/gtest.h>

#include "core/util/json_value.hpp"

#include "core/util/json.hpp"

namespace tervik::json {
namespace {

TEST(JsonValue, ObjectsKeepTheirMemberOrder) {
  std::string text = R"({"zeta":1,"alpha":{"y":[1,-2,1.5,"s",null,true],"x":false}})";
  Value v = from_json<Value>(text);
  EXPECT_EQ(to_json_compact(v), text);
  Value reply = Value::Object{};
  reply["result"] = v;  // a copy
  reply["id"] = 5;
  reply["name"] = "5";
  EXPECT_EQ(to_json_compact(reply), R"({"result":)" + text + R"(,"id":5,"name":"5"})");
  EXPECT_EQ(*reply.find("id")->as_u64(), 5u);
  EXPECT_EQ(*reply.find("name")->as_string(), "5");
}

TEST(JsonValue, RepeatedKeyKeepsTheLaterValueInItsFirstPlace) {
  EXPECT_EQ(to_json_compact(from_json<Value>(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
}

TEST(JsonValue, DebugText) {
  Value v = from_json<Value>(R"({"a":[1,"x",null,true,-1.5]})");
  EXPECT_EQ(debug_text(v), R"(Object {"a": Array [Number(1), String("x"), Null, Bool(true), Number(-1.5)]})");
}

TEST(ErrorBody, ParseAndMessage) {
  EXPECT_EQ(parse_error_body(R"({"error":"x","code":3})").error, "x");
  EXPECT_EQ(parse_error_body(R"(["x"])").error, "x");
  EXPECT_EQ(to_json_compact(ErrorBody{"missing or invalid token"}), R"({"error":"missing or invalid token"})");
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"error":"no machine 'x' in the circle"})", "no machine 'x' in the circle"},
      {R"({"error":"x","code":1})", "x"},
      {R"(["x"])", "x"},
      {"", ""},
      {"plain text", "plain text"},
      {R"({"error":null})", R"({"error":null})"},
      {R"({"error":"x"} tail)", R"({"error":"x"} tail)"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_body_message(c.body), c.message) << c.body;
}

}  // namespace
}  // namespace tervik::json
