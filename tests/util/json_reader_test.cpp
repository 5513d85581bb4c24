// The reader's syntax messages, positions, numbers, strings and limits.
#include <gtest/gtest.h>

#include <string>

#include "core/util/json.hpp"
#include "core/util/json_error.hpp"
#include "core/util/json_value.hpp"
#include "util/json_test_records.hpp"

namespace tervik::json {
namespace {

using testrec::Pair;

// Returns the error's full text, position included. An input that is accepted gives "no error", so
// it shows up as a mismatch in the caller's comparison.
template <class T>
std::string read_error(std::string_view text) {
  try {
    from_json<T>(text);
  } catch (const JsonError& e) {
    return e.text();
  }
  return "no error";
}

struct Case {
  std::string input;
  std::string error;
};

TEST(JsonReader, SyntaxMessagesWithPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[x]", "expected value at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12zz\"", "invalid escape at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} a", "trailing characters at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<Value>(c.input), c.error) << c.input;
  }
}

TEST(JsonReader, TrailingWhitespaceIsAccepted) {
  EXPECT_EQ(from_json<Pair>("{\"a\":\"x\",\"b\":1} \n\t\r\n").b, 1u);
  // The object takes 15 bytes and the space one more, so the `x` is at column 17.
  EXPECT_EQ(read_error<Pair>("{\"a\":\"x\",\"b\":1} x"), "trailing characters at line 1 column 17");
  // A key without its quote inside a skipped value.
  EXPECT_EQ(read_error<Pair>("{\"a\":\"x\",\"s\":{a},\"b\":1}"), "expected `\"` at line 1 column 15");
}

// nested(2) gives `[[]]`.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonReader, RecursionBudget) {
  EXPECT_NO_THROW(from_json<Value>(nested(127)));
  // 127 open levels are accepted; the 128th bracket fails as soon as it is read, hence column 128.
  EXPECT_EQ(read_error<Value>(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Skipped values count too.
  std::string deep = "{\"a\":\"x\",\"b\":1,\"skip\":" + nested(127) + "}";
  // The record's own object uses one level, which leaves 126 for the skipped value. The text
  // before the brackets is 22 bytes long, so the 127th bracket is at column 149.
  EXPECT_EQ(read_error<Pair>(deep), "recursion limit exceeded at line 1 column 149");
  std::string ok = "{\"a\":\"x\",\"b\":1,\"skip\":" + nested(126) + "}";
  EXPECT_NO_THROW(from_json<Pair>(ok));
}

TEST(JsonReader, StringEscapesAndSurrogates) {
  EXPECT_EQ(from_json<std::string>(R"("a\"b\\c\/d\b\f\n\r\t")"), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(from_json<std::string>(R"("\u00e9\u20ac")"), "\xc3\xa9\xe2\x82\xac");
  // The two escapes are halves of one code point, U+1F600, and must come out as a single four-byte
  // UTF-8 sequence, not as two of three bytes.
  EXPECT_EQ(from_json<std::string>(R"("\ud83d\ude00")"), "\xf0\x9f\x98\x80");
  EXPECT_EQ(from_json<std::string>("\"caf\xc3\xa9\""), "caf\xc3\xa9");
}

TEST(JsonReader, IntegerKindsAndRanges) {
  using testrec::Kinds;
  // Returns a valid Kinds document with one field's value replaced. The 3 skips the two quotes and
  // the colon around the name, so for `port` the value starts 7 characters after the match. The
  // old value ends at the next comma or brace, which works because no value in the template
  // contains either.
  auto base = [](std::string field, std::string value) {
    std::string s = R"({"text":"t","path":"/p","flag":true,"port":1,"code":-1,"size":2,"viewers":3,"mtime":4})";
    auto at = s.find("\"" + field + "\":");
    auto start = at + field.size() + 3;
    auto end = s.find_first_of(",}", start);
    return s.substr(0, start) + value + s.substr(end);
  };
  // This is 2^128 - 1, the largest value a u128 can hold; one more is among the failing cases
  // below.
  Kinds k = from_json<Kinds>(base("mtime", "340282366920938463463374607431768211455"));
  EXPECT_TRUE(k.mtime == ~static_cast<u128>(0));
  EXPECT_EQ(k.code, -1);
  EXPECT_EQ(from_json<Kinds>(base("size", "18446744073709551615")).size, UINT64_MAX);
  // A whole number that fits 64 bits but not the field is an invalid value, such as 70000 for a
  // u16. 18446744073709551616 is 2^64, too big for any 64-bit integer, so it is treated as
  // floating point and fails as an invalid type. The u128 field mtime has shorter messages of its
  // own: "number out of range" and "invalid number".
  const Case cases[] = {
      {base("port", "70000"), "invalid value: integer `70000`, expected u16"},
      {base("port", "-1"), "invalid value: integer `-1`, expected u16"},
      {base("port", "1.5"), "invalid type: floating point `1.5`, expected u16"},
      {base("size", "-3"), "invalid value: integer `-3`, expected u64"},
      {base("size", "18446744073709551616"), "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {base("size", "1e20"), "invalid type: floating point `1e20`, expected u64"},
      {base("code", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {base("code", "-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
      {base("viewers", "\"3\""), "invalid type: string \"3\", expected usize"},
      {base("flag", "1"), "invalid type: integer `1`, expected a boolean"},
      {base("text", "null"), "invalid type: null, expected a string"},
      {base("path", "5"), "invalid type: integer `5`, expected path string"},
      {base("text", "[1]"), "invalid type: sequence, expected a string"},
      {base("text", "{}"), "invalid type: map, expected a string"},
      {base("mtime", "-1"), "number out of range"},
      {base("mtime", "340282366920938463463374607431768211456"), "number out of range"},
      {base("mtime", "\"4\""), "invalid number"},
      {base("mtime", "01"), "invalid number"},
  };
  for (const auto& c : cases) {
    std::string err = read_error<Kinds>(c.input);
    // Cuts off the position, which is not under test here. Without one, find gives npos and the
    // whole text is compared, so "no error" stays intact.
    EXPECT_EQ(err.substr(0, err.find(" at line")), c.error) << c.input;
  }
}

TEST(JsonReader, GenericNumbers) {
  // Integers beyond the 64-bit ranges turn into doubles: 2^64 and the number one below -2^63 come
  // back in exponent form, rounded to the digits a double needs. The sign of `-0` is lost.
  EXPECT_EQ(to_json_compact(from_json<Value>("[0,-0,-5,1.5,1e20,18446744073709551616,-9223372036854775809,1e-7,0.1]")),
            "[0,0,-5,1.5,1e20,1.8446744073709552e19,-9.223372036854776e18,1e-7,0.1]");
}

}  // namespace
}  // namespace tervik::json
