// Reading records and enums: object and array forms, missing and duplicate
// fields, defaults, optionals, tagged enums, enums in their record's object.
#include <gtest/gtest.h>

#include <string>

#include "core/util/json.hpp"
#include "core/util/json_error.hpp"
#include "core/util/json_value.hpp"
#include "util/json_test_records.hpp"

namespace tervik::json {
namespace {

using namespace testrec;

// Gives the message with its position, or "no error" if the text is accepted, which then fails the
// caller's comparison.
template <class T>
std::string read_error(std::string_view text) {
  try {
    from_json<T>(text);
  } catch (const JsonError& e) {
    return e.text();
  }
  return "no error";
}

// Like read_error but without the position, for checks where only the wording matters.
template <class T>
std::string reason(std::string_view text) {
  try {
    from_json<T>(text);
  } catch (const JsonError& e) {
    return e.reason();
  }
  return "no error";
}

TEST(JsonRecord, KeyOrderAndUndeclaredKeysDoNotMatter) {
  Pair ab = from_json<Pair>(R"({"a":"x","b":2})");
  Pair ba = from_json<Pair>(R"({"b":2,"a":"x"})");
  // A key the record does not declare is skipped together with its whole value, however deeply
  // that is nested.
  Pair extra = from_json<Pair>(R"({"b":2,"junk":[{"n":null}],"a":"x"})");
  EXPECT_EQ(ab.a, "x");
  EXPECT_EQ(ab.b, 2u);
  EXPECT_EQ(to_json_compact(ab), to_json_compact(ba));
  EXPECT_EQ(to_json_compact(ab), to_json_compact(extra));
  // The array form lists the fields in declaration order.
  EXPECT_EQ(to_json_compact(from_json<Pair>(R"(["x",2])")), to_json_compact(ab));
}

TEST(JsonRecord, FieldErrors) {
  struct Case {
    std::string input;
    std::string error;
  };
  // The column shows when each fault is noticed. A duplicate is reported as its second key ends,
  // column 12, before the value is read. A missing field can only be known at the closing brace,
  // column 9 for `{"a":"x"}`. A surplus array element fails where it starts, so the `2` in
  // `["x",1,2]` gives column 8.
  const Case cases[] = {
      {R"({"a":"x","a":"y"})", "duplicate field `a` at line 1 column 12"},
      {R"({"a":"x"})", "missing field `b` at line 1 column 9"},
      {R"({"b":1})", "missing field `a` at line 1 column 7"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair at line 1 column 3"},
      {R"(5)", "invalid type: integer `5`, expected struct Pair at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct Pair at line 1 column 4"},
      {R"(["x"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Pair with 2 elements at line 1 column 2"},
      {R"(["x",1,2])", "trailing characters at line 1 column 8"},
      {R"(["x",1,])", "trailing comma at line 1 column 8"},
      {R"({"a":"x","b":true})", "invalid type: boolean `true`, expected u64 at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Pair>(c.input), c.error) << c.input;

  // The length is the number of elements found, and the expected count is the record's full number
  // of fields. One field gives the singular "element".
  EXPECT_EQ(reason<Three>(R"(["a","b"])"), "invalid length 2, expected struct Three with 3 elements");
  EXPECT_EQ(reason<Three>(R"(["a","b","c","d"])"), "trailing characters");
  EXPECT_EQ(reason<ErrorLike>(R"([])"), "invalid length 0, expected struct ErrorLike with 1 element");
}

TEST(JsonRecord, DuplicateKeysInAMapKeepTheLaterValue) {
  // A map has no declared keys, so a repeat is not an error and simply overwrites the earlier
  // value.
  auto m = from_json<std::map<std::string, std::uint64_t>>(R"({"a":1,"a":2})");
  EXPECT_EQ(m.at("a"), 2u);
  EXPECT_EQ((reason<std::map<std::string, std::uint64_t>>("[]")), "invalid type: sequence, expected a map");
  EXPECT_EQ(reason<std::vector<std::uint64_t>>("{}"), "invalid type: map, expected a sequence");
}

TEST(JsonRecord, OptionalsReadAbsentFromNullOrMissingAndWriteNull) {
  // An absent key and an explicit null both give an empty optional, so the two can't be told apart
  // after reading, and both are written as null.
  Session missing = from_json<Session>(R"({"id":"s","status":{"state":"running"}})");
  Session null = from_json<Session>(R"({"id":"s","status":{"state":"running"},"last_output_at":null})");
  EXPECT_FALSE(missing.last_output_at);
  EXPECT_FALSE(null.last_output_at);
  EXPECT_EQ(to_json_compact(missing), R"({"id":"s","status":{"state":"running"},"last_output_at":null})");
  EXPECT_EQ(to_json_compact(null), to_json_compact(missing));
  // In the array form an optional field without a default must be given.
  EXPECT_EQ(reason<Session>(R"(["s",{"state":"running"}])"),
            "invalid length 2, expected struct Session with 3 elements");
  // The third position is last_output_at; with it present the array has its full length and is
  // accepted.
  EXPECT_EQ(from_json<Session>(R"(["s",{"state":"running"},7])").last_output_at, 7u);
}

TEST(JsonRecord, DefaultsInObjectAndArrayForms) {
  ServiceInfo s = from_json<ServiceInfo>(R"({"name":"web","host":"h","port":80,"provider":null})");
  EXPECT_EQ(s.protocol, "tcp");
  EXPECT_FALSE(s.description);
  // provider is left out here and the read still succeeds, just as it did with null.
  EXPECT_EQ(reason<ServiceInfo>(R"({"name":"web","host":"h","port":80})"), "no error");
  // Array: trailing fields with defaults may be left out.
  ServiceInfo a = from_json<ServiceInfo>(R"(["web","h",80,"p"])");
  EXPECT_EQ(a.protocol, "tcp");
  EXPECT_EQ(*a.provider, "p");
  // A fifth element takes the place of the default protocol.
  EXPECT_EQ(from_json<ServiceInfo>(R"(["web","h",80,null,"udp","d"])").protocol, "udp");
  // Two elements end before port, which has no value to fall back on. The message still counts the
  // full 6 fields, including those that may be left out.
  EXPECT_EQ(reason<ServiceInfo>(R"(["web","h"])"), "invalid length 2, expected struct ServiceInfo with 6 elements");
  EXPECT_EQ(reason<ServiceInfo>(R"(["web","h",80,null,"udp","d",1])"), "trailing characters");
}

TEST(JsonRecord, RenamedKeys) {
  // The member is called default_ because `default` is a C++ keyword. The key without the
  // underscore is used throughout: in the JSON, in error messages and in the debug text.
  Renamed r{"n", "d"};
  EXPECT_EQ(to_json_compact(r), R"({"name":"n","default":"d"})");
  EXPECT_EQ(from_json<Renamed>(R"({"default":"x","name":"n"})").default_, "x");
  EXPECT_EQ(reason<Renamed>(R"({"name":"n"})"), "missing field `default`");
  EXPECT_EQ(debug_text(r), R"(Renamed { name: "n", default: "d" })");
}

TEST(JsonRecord, NestedRecordsInEitherForm) {
  // Each record picks its form on its own, so one list may mix arrays and objects.
  Nested n = from_json<Nested>(R"({"items":[["a",1],{"b":2,"a":"b"}],"extra":["c",3]})");
  ASSERT_EQ(n.items.size(), 2u);
  EXPECT_EQ(n.items[1].a, "b");
  EXPECT_EQ(n.extra->b, 3u);
  // Column 15 is the bracket that closes the inner array, where the reader learns that b is not
  // coming.
  EXPECT_EQ(read_error<Nested>(R"({"items":[["a"]]})"),
            "invalid length 1, expected struct Pair with 2 elements at line 1 column 15");
}

TEST(JsonRecord, U128RoundTrip) {
  Kinds k;
  // 2^100 + 7 needs more than 64 bits, and a double could not hold the final 7, so exact digits
  // show that the number passed through neither.
  k.mtime = (static_cast<u128>(1) << 100) + 7;
  std::string text = to_json_compact(k);
  EXPECT_NE(text.find("\"mtime\":1267650600228229401496703205383"), std::string::npos) << text;
  EXPECT_TRUE(from_json<Kinds>(text).mtime == k.mtime);
}

// --- internally tagged enums -------------------------------------------------

TEST(JsonEnum, TagAnywhereAndArrayForm) {
  // In the second text the code comes before the tag, so it has to be kept until the variant is
  // known. In the array form the tag comes first and the variant's fields follow.
  auto first = from_json<SessionStatus>(R"({"state":"exited","code":3})");
  auto later = from_json<SessionStatus>(R"({"code":3,"state":"exited"})");
  auto array = from_json<SessionStatus>(R"(["exited",3])");
  for (const auto& s : {first, later, array}) {
    ASSERT_EQ(s.index(), 1u);
    EXPECT_EQ(std::get<Exited>(s).code, 3);
  }
  // Undeclared keys are skipped in a variant's object too, even when the variant has no fields.
  EXPECT_EQ(from_json<SessionStatus>(R"({"state":"running","junk":1})").index(), 0u);
  EXPECT_EQ(from_json<SessionStatus>(R"(["running"])").index(), 0u);
}

TEST(JsonEnum, Messages) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Array lengths leave out the tag: `["exited"]` counts as 0 and `["exited",1,2]` as 2. Too few
  // elements name the variant, too many give only the expected count. In
  // `{"code":"x","state":"exited"}` the bad value ends at column 11, yet the error says 29, the
  // closing brace, because the held code is read only after the object has ended.
  const Case cases[] = {
      {R"({"code":1})", "missing field `state` at line 1 column 10"},
      {R"({"state":"running","state":"running"})", "duplicate field `state` at line 1 column 26"},
      {R"({"state":"gone"})", "unknown variant `gone`, expected `running` or `exited` at line 1 column 15"},
      {R"({"state":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"("running")",
       "invalid type: string \"running\", expected internally tagged enum SessionStatus at line 1 column 9"},
      {R"([])", "missing field `state` at line 1 column 2"},
      // Errors about the held fields stand after the enum's object.
      {R"({"code":"x","state":"exited"})", "invalid type: string \"x\", expected i32 at line 1 column 29"},
      {R"({"code":1,"code":2,"state":"exited"})", "duplicate field `code` at line 1 column 36"},
      {R"(["exited"])",
       "invalid length 0, expected struct variant SessionStatus::Exited with 1 element at line 1 column 10"},
      {R"(["exited",1,2])", "invalid length 2, expected 1 element in sequence at line 1 column 14"},
      {R"(["running",1,2])", "invalid length 2, expected 0 elements in sequence at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<SessionStatus>(c.input), c.error) << c.input;

  // The wording depends on the number of variants: one is named alone, two are joined by "or", and
  // a longer list starts with "one of".
  EXPECT_EQ(reason<Single>(R"({"type":"x"})"), "unknown variant `x`, expected `only`");
  EXPECT_EQ(reason<RequestPairingState>(R"({"state":"x"})"),
            "unknown variant `x`, expected one of `showing_code`, `connecting`, "
            "`awaiting_confirmation`, `done`, `failed`, `cancelled`");
  // A missing required variant field.
  EXPECT_EQ(reason<RequestPairingState>(R"({"state":"showing_code","code":"c"})"), "missing field `expires_at`");
}

TEST(JsonEnum, WrittenTagFirstThenFields) {
  EXPECT_EQ(to_json_compact(SessionStatus(Running{})), R"({"state":"running"})");
  // The empty code is still written, as null, so the variant's keys do not depend on its value.
  EXPECT_EQ(to_json_compact(SessionStatus(Exited{std::nullopt})), R"({"state":"exited","code":null})");
  // The members of the held record stand beside the `kind` tag, not in an object of their own.
  EXPECT_EQ(to_json_compact(Response(PeerStatus{"m", "1"})), R"({"kind":"status","name":"m","version":"1"})");
  EXPECT_EQ(to_json_compact(Response(ResponseError{"no"})), R"({"kind":"error","message":"no"})");
  EXPECT_EQ(to_json_indented(SessionStatus(Exited{0})), "{\n  \"state\": \"exited\",\n  \"code\": 0\n}");
}

TEST(JsonEnum, VariantHoldingARecord) {
  auto r = from_json<Response>(R"({"version":"2","kind":"status","name":"m"})");
  ASSERT_EQ(r.index(), 2u);
  EXPECT_EQ(std::get<PeerStatus>(r).version, "2");
  // The tag is not counted here either. Too few elements are blamed on the record PeerStatus,
  // while too many only give the number allowed.
  EXPECT_EQ(reason<Response>(R"(["status","m"])"), "invalid length 1, expected struct PeerStatus with 2 elements");
  EXPECT_EQ(reason<Response>(R"(["status","m","1","x"])"), "invalid length 3, expected 2 elements in sequence");
}

TEST(JsonEnum, RecordWithEnumInItsOwnObject) {
  // The variant's keys are mixed with the record's own in both texts. The order of reading leaves
  // no trace: the output has id and role, then the tag, then the variant's fields.
  std::string code_first = R"({"id":"j1","role":"guest","code":"1234-a-b","state":"showing_code","expires_at":9})";
  std::string tag_first = R"({"state":"showing_code","code":"1234-a-b","expires_at":9,"role":"guest","id":"j1"})";
  PairingView a = from_json<PairingView>(code_first);
  PairingView b = from_json<PairingView>(tag_first);
  EXPECT_EQ(to_json_compact(a), to_json_compact(b));
  EXPECT_EQ(to_json_compact(a),
            R"({"id":"j1","role":"guest","state":"showing_code","code":"1234-a-b","expires_at":9})");
  EXPECT_EQ(std::get<ShowingCode>(a.state).code, "1234-a-b");

  PairingView connecting{"j", "host", Connecting{}};
  EXPECT_EQ(to_json_indented(connecting), "{\n  \"id\": \"j\",\n  \"role\": \"host\",\n  \"state\": \"connecting\"\n}");

  // The tag may still come until the object ends, so its absence is reported at the closing brace,
  // column 21.
  EXPECT_EQ(read_error<PairingView>(R"({"id":"j","role":"r"})"), "missing field `state` at line 1 column 21");
  EXPECT_EQ(reason<PairingView>(R"({"id":"j","state":"done"})"), "missing field `role`");
  // A record that shares its object with an enum has no array form, unlike Pair.
  EXPECT_EQ(reason<PairingView>(R"(["j","r","connecting"])"), "invalid type: sequence, expected struct PairingView");
  // Read from held keys, the tag may be the variant's position.
  EXPECT_EQ(from_json<PairingView>(R"({"id":"j","role":"r","state":5})").state.index(), 5u);
  // There are six variants, so positions 0 to 5 are valid and 6 is the first one past the end.
  EXPECT_EQ(reason<PairingView>(R"({"id":"j","role":"r","state":6})"),
            "invalid value: integer `6`, expected variant index 0 <= i < 6");
  // Holding keys back does not hide a repeat: the second tag is an error and does not replace the
  // first.
  EXPECT_EQ(reason<PairingView>(R"({"id":"j","role":"r","state":"connecting","state":"done"})"),
            "duplicate field `state`");
}

TEST(JsonEnum, EnumNestedInHeldKeysTakesAPosition) {
  // The status is read from the held keys of the outer enum, so its tag may
  // be the variant's position; read directly it may not.
  auto c = from_json<Command>(R"({"status":{"state":1,"code":4},"op":"watch"})");
  // Position 1 selected Exited, the second variant, and its code was read along with it.
  EXPECT_EQ(std::get<Exited>(std::get<Watch>(c).status).code, 4);
  // SessionStatus has two variants, so 2 is out of range. The position rule applies although `op`
  // came first this time.
  EXPECT_EQ(reason<Command>(R"({"op":"watch","status":{"state":2}})"),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(reason<SessionStatus>(R"({"state":1})"), "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(reason<Command>(R"({"op":"watch","status":{"state":"exited","code":"x"}})"),
            "invalid type: string \"x\", expected i32");
  EXPECT_EQ(reason<Command>(R"({"op":"watch"})"), "missing field `status`");
  EXPECT_EQ(reason<Command>(R"(["watch"])"), "invalid length 0, expected struct variant Command::Watch with 1 element");
  // Both levels use the array form: the element after `watch` is its single field status, itself
  // an array of tag and code.
  EXPECT_EQ(from_json<Command>(R"(["watch",["exited",null]])").index(), 0u);
  // The surplus element belongs to the inner array, where Exited allows 1 after the tag, so the
  // message is about that one and not about Command.
  EXPECT_EQ(reason<Command>(R"(["watch",["exited",null,1]])"), "invalid length 2, expected 1 element in sequence");
}

TEST(JsonRecord, DuplicateDeclaredKeyFailsWhereAMapKeepsTheLater) {
  // Same text, two outcomes: a record treats the repeat as a mistake, whereas the map below ends
  // up with 2.
  EXPECT_EQ(reason<Counter>(R"({"a":1,"a":2})"), "duplicate field `a`");
  EXPECT_EQ((from_json<std::map<std::string, std::uint64_t>>(R"({"a":1,"a":2})").at("a")), 2u);
}

TEST(JsonError, TextWithAndWithoutPosition) {
  EXPECT_EQ(JsonError("trailing characters", 3, 7).text(), "trailing characters at line 3 column 7");
  JsonError no_position("writing failed", 0, 0);
  EXPECT_EQ(no_position.text(), "writing failed");
  EXPECT_EQ(no_position.reason(), "writing failed");
  // As the cause at the end of a chain.
  try {
    // with_context puts its own words in front of the JSON error, and text() joins the two with a
    // colon. The lone `{` makes the input end at column 1.
    with_context("decoding daemon response", [] { return from_json<Counter>("{"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "decoding daemon response: EOF while parsing an object at line 1 column 1");
  }
}

TEST(JsonDebug, Forms) {
  // Debug text shows the variant's name and not its C++ type: ResponseOk prints as `Ok`, and a
  // variant without fields has no braces.
  EXPECT_EQ(debug_text(Response(ResponseOk{})), "Ok");
  EXPECT_EQ(debug_text(Response(ResponseError{"boom \"x\""})), R"(Error { message: "boom \"x\"" })");
  // A variant that holds a record prints that record in parentheses, whereas the JSON form merges
  // the two.
  EXPECT_EQ(debug_text(Response(PeerStatus{"m", "1"})), R"(Status(PeerStatus { name: "m", version: "1" }))");
  EXPECT_EQ(debug_text(std::optional<std::int32_t>(0)), "Some(0)");
  EXPECT_EQ(debug_text(std::optional<std::int32_t>()), "None");
  EXPECT_EQ(debug_text(std::string("a\nb\t\x1b\\")), R"("a\nb\t\u{1b}\\")");
  EXPECT_EQ(debug_text(std::vector<std::uint64_t>{1, 2}), "[1, 2]");
  EXPECT_EQ(debug_text(std::map<std::string, bool>{{"k", true}}), R"({"k": true})");
  EXPECT_EQ(debug_text(std::pair<std::uint64_t, std::string>(3, "h")), R"((3, "h"))");
  Session s{"ab12", Exited{-1}, std::nullopt};
  // Optionals print as Some or None at any depth, so an empty one stays distinct from a held
  // value.
  EXPECT_EQ(debug_text(s), R"(Session { id: "ab12", status: Exited { code: Some(-1) }, last_output_at: None })");
  // In debug text the enum appears as the member `state`, although in JSON its keys stand directly
  // in the record's object.
  EXPECT_EQ(debug_text(PairingView{"j", "host", Connecting{}}),
            R"(PairingView { id: "j", role: "host", state: Connecting })");
}

}  // namespace
}  // namespace tervik::json
