// The failure message of a control API reply that is not a success, and
// exact copies of generic JSON values.
#include <gtest/gtest.h>

#include <string>

#include "core/util/json_value.hpp"
#include "tests/cli/read_helpers.hpp"

namespace tervik {
namespace {

using namespace readers_test;

// The `error` text is used just when the whole body reads as an ErrorBody; otherwise the body
// itself becomes the message, so a reply from something other than the daemon still shows its
// content.
TEST(ErrorBodyMessage, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"daemon's message", R"({"error":"no machine 'studio' in the circle"})", "no machine 'studio' in the circle"},
      {"token refused", R"({"error":"missing or invalid token"})", "missing or invalid token"},
      {"undeclared key", R"({"error":"x","code":3})", "x"},
      {"array of one", R"(["x"])", "x"},
      {"blanks around", " \n{\"error\":\"x\"}\t ", "x"},
      {"empty body", "", ""},
      {"plain text", "Bad Gateway", "Bad Gateway"},
      {"error is null", R"({"error":null})", R"({"error":null})"},
      {"error is a number", R"({"error":5})", R"({"error":5})"},
      {"no error key", R"({"message":"x"})", R"({"message":"x"})"},
      {"trailing text", R"({"error":"x"} and more)", R"({"error":"x"} and more)"},
      {"array of two", R"(["x","y"])", R"(["x","y"])"},
      {"invalid UTF-8", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"escapes kept as read", R"({"error":"tab\there \u00e9"})", "tab\there \xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::error_body_message(c.body), c.message) << c.name;
  }
}

// These are the reader's reasons for bodies that error_body_message would answer with the raw text
// instead.
TEST(ErrorBodyReader, ExpectedTexts) {
  expect_failures<json::ErrorBody>({
      {"empty array", "[]", "invalid length 0, expected struct ErrorBody with 1 element"},
      {"a number", "1", "invalid type: integer `1`, expected struct ErrorBody"},
      {"no error", "{}", "missing field `error`"},
  });
  EXPECT_EQ(json::to_json_compact(json::ErrorBody{"x"}), R"({"error":"x"})");
}

TEST(GenericValueCopy, KeepsKindsAndMemberOrder) {
  // "z" stands before "a" so that sorting the members would show, and "5" appears as text beside
  // the number 5 so that mixing up kinds would show.
  json::Value request = json::from_json<json::Value>(R"({"id":5,"params":{"z":1,"a":[true,null,"5",-2,1.5]}})");
  // Starting from an empty object, each new key assigned through [] goes to the end, which gives
  // the order jsonrpc, result, id in the output.
  json::Value reply = json::Value::Object{};
  reply["jsonrpc"] = "2.0";
  // find() returns a pointer, dereferenced here without a check because the literal above contains
  // both keys.
  reply["result"] = *request.find("params");
  reply["id"] = *request.find("id");
  EXPECT_EQ(json::to_json_compact(reply), R"({"jsonrpc":"2.0","result":{"z":1,"a":[true,null,"5",-2,1.5]},"id":5})");
  // as_u64() points to the number or is null for another kind, so this has to hold before the next
  // line dereferences it.
  ASSERT_NE(reply.find("id")->as_u64(), nullptr);
  EXPECT_EQ(*reply.find("id")->as_u64(), 5u);
  EXPECT_EQ(*reply.find("result")->find("a")->as_array()->at(2).as_string(), "5");
}

}  // namespace
}  // namespace tervik
