// Reading PairingView: the job state carried in the view's own object, its
// tag anywhere among the keys, positions as tags, and JoinRequest in both
// forms.
#include <gtest/gtest.h>

#include <string>

#include "core/pairing/views.hpp"
#include "tests/cli/read_helpers.hpp"

using tervik::pairing::PairingAwaitingConfirmation;
using tervik::pairing::PairingCancelled;
using tervik::pairing::PairingConnecting;
using tervik::pairing::PairingDone;
using tervik::pairing::PairingFailed;
using tervik::pairing::PairingShowingCode;
using tervik::pairing::PairingView;

namespace tervik {
namespace {

using namespace readers_test;

std::string join_request_object() {
  return std::string(R"({"id":")") + ID_A +
         R"(","name":"Laptop","platform":"macos","version":"0.3.3",)"
         R"("addr":{"id":")" +
         ID_A + R"(","addrs":[{"Relay":"https://relay.example/"}]}})";
}

std::string join_request_array() {
  return std::string(R"([")") + ID_A + R"(","Laptop","macos","0.3.3",{"id":")" + ID_A +
         R"(","addrs":[{"Relay":"https://relay.example/"}]}])";
}

TEST(PairingViewReader, TagMayStandAnywhere) {
  PairingView expected{"4f1c0a9e2b7d", "guest", PairingShowingCode{"4821-tulip-orbit", 1766112000}};
  for (
      const char* text : {
          R"({"id":"4f1c0a9e2b7d","role":"guest","state":"showing_code","code":"4821-tulip-orbit","expires_at":1766112000})",
          R"({"state":"showing_code","id":"4f1c0a9e2b7d","code":"4821-tulip-orbit","role":"guest","expires_at":1766112000})",
          R"({"code":"4821-tulip-orbit","expires_at":1766112000,"role":"guest","id":"4f1c0a9e2b7d","state":"showing_code"})",
          R"({"expires_at":1766112000,"id":"4f1c0a9e2b7d","state":"showing_code","role":"guest","code":"4821-tulip-orbit"})",
      }) {
    EXPECT_EQ(json::from_json<PairingView>(text), expected) << text;
  }
}

TEST(PairingViewReader, EveryVariant) {
  using V = PairingView;
  EXPECT_EQ(json::from_json<V>(R"({"id":"j","role":"host","state":"connecting","extra":[{"x":null}]})"),
            (V{"j", "host", PairingConnecting{}}));
  EXPECT_EQ(
      json::from_json<V>(R"({"id":"j","role":"host","state":"done","circle_name":"Home","machine_name":"Laptop"})"),
      (V{"j", "host", PairingDone{"Home", "Laptop"}}));
  EXPECT_EQ(json::from_json<V>(R"({"id":"j","role":"host","state":"failed","error":"code expired"})"),
            (V{"j", "host", PairingFailed{"code expired"}}));
  EXPECT_EQ(json::from_json<V>(R"({"id":"j","role":"host","state":"cancelled","code":5})"),
            (V{"j", "host", PairingCancelled{}}));

  V awaiting = json::from_json<V>(R"({"id":"j","role":"host","state":"awaiting_confirmation","request":)" +
                                  join_request_object() + "}");
  const auto& req = std::get<PairingAwaitingConfirmation>(awaiting.state).request;
  EXPECT_EQ(req.id, id_a());
  EXPECT_EQ(req.name, "Laptop");
  EXPECT_EQ(req.addr.id, id_a());
  EXPECT_EQ(req.addr.addrs.size(), 1u);
  // The request's array form reads the same.
  EXPECT_EQ(json::from_json<V>(R"({"id":"j","role":"host","state":"awaiting_confirmation","request":)" +
                               join_request_array() + "}"),
            awaiting);
  // A position as the tag: 2 is awaiting_confirmation.
  EXPECT_EQ(json::from_json<V>(R"({"id":"j","role":"host","state":2,"request":)" + join_request_object() + "}"),
            awaiting);
  EXPECT_EQ(json::from_json<V>(R"({"id":"j","role":"host","state":5})"), (V{"j", "host", PairingCancelled{}}));
}

TEST(PairingViewReader, Failures) {
  std::string req4 = std::string(R"([")") + ID_A + R"(","Laptop","macos","0.3.3"])";
  std::string req6 = join_request_array();
  req6.insert(req6.size() - 1, ",1");
  expect_failures<PairingView>({
      {"array reply", R"(["j","host","connecting"])", "invalid type: sequence, expected struct PairingView"},
      {"string reply", R"("j")", R"(invalid type: string "j", expected struct PairingView)"},
      {"no id and no state", R"({"role":"host"})", "missing field `id`"},
      {"no role", R"({"id":"j","state":"connecting"})", "missing field `role`"},
      {"no state", R"({"id":"j","role":"host","code":"x"})", "missing field `state`"},
      {"two ids", R"({"id":"j","id":"k","role":"host","state":"connecting"})", "duplicate field `id`"},
      {"two roles", R"({"id":"j","role":"a","role":"b","state":"connecting"})", "duplicate field `role`"},
      {"two states", R"({"id":"j","role":"a","state":"connecting","state":"done"})", "duplicate field `state`"},
      {"position 6", R"({"id":"j","role":"host","state":6})",
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"position 2 without request", R"({"id":"j","role":"host","state":2})", "missing field `request`"},
      {"unknown name", R"({"id":"j","role":"host","state":"paused"})",
       "unknown variant `paused`, expected one of `showing_code`, `connecting`, "
       "`awaiting_confirmation`, `done`, `failed`, `cancelled`"},
      {"capitalised name", R"({"id":"j","role":"host","state":"Done"})",
       "unknown variant `Done`, expected one of `showing_code`, `connecting`, "
       "`awaiting_confirmation`, `done`, `failed`, `cancelled`"},
      {"negative tag", R"({"id":"j","role":"host","state":-1})",
       "invalid type: integer `-1`, expected variant identifier"},
      {"fractional tag", R"({"id":"j","role":"host","state":1.5})",
       "invalid type: floating point `1.5`, expected variant identifier"},
      {"boolean tag", R"({"id":"j","role":"host","state":true})",
       "invalid type: boolean `true`, expected variant identifier"},
      {"null tag", R"({"id":"j","role":"host","state":null})", "invalid type: null, expected variant identifier"},
      {"list tag", R"({"id":"j","role":"host","state":[]})", "invalid type: sequence, expected variant identifier"},
      {"object tag", R"({"id":"j","role":"host","state":{}})", "invalid type: map, expected variant identifier"},
      {"showing_code without expires_at", R"({"id":"j","role":"host","state":"showing_code","code":"c"})",
       "missing field `expires_at`"},
      {"showing_code without both", R"({"id":"j","role":"host","state":"showing_code"})", "missing field `code`"},
      {"done without names", R"({"id":"j","role":"host","state":"done"})", "missing field `circle_name`"},
      {"failed twice", R"({"id":"j","role":"host","state":"failed","error":"a","error":"b"})",
       "duplicate field `error`"},
      {"request of four", R"({"id":"j","role":"host","state":"awaiting_confirmation","request":)" + req4 + "}",
       "invalid length 4, expected struct JoinRequest with 5 elements"},
      {"request of six", R"({"id":"j","role":"host","state":"awaiting_confirmation","request":)" + req6 + "}",
       "invalid length 6, expected 5 elements in sequence"},
      {"request as text", R"({"id":"j","role":"host","state":"awaiting_confirmation","request":"x"})",
       R"(invalid type: string "x", expected struct JoinRequest)"},
      {"request without addr",
       std::string(R"({"id":"j","role":"host","state":"awaiting_confirmation","request":{"id":")") + ID_A +
           R"(","name":"L","platform":"macos","version":"1"}})",
       "missing field `addr`"},
      {"request with a bad id", R"({"id":"j","role":"host","state":"awaiting_confirmation","request":{"id":"nope"}})",
       machine_id_error("nope")},
      {"trailing text", R"({"id":"j","role":"host","state":"connecting"} x)", "trailing characters"},
  });
}

TEST(PairingViewReader, HeldErrorsCarryAPosition) {
  // A message about a held key points after the view's object.
  std::string text = R"({"id":"j","role":"host","state":"showing_code","code":"c"})";
  EXPECT_EQ(error_text<PairingView>(text),
            "missing field `expires_at` at line 1 column " + std::to_string(text.size()));
}

}  // namespace
}  // namespace tervik
