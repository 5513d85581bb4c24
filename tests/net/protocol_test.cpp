// Peer replies: the status record's keys and defaults, and the reply tags.
#include "core/net/protocol.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/util/json.hpp"
#include "core/util/json_error.hpp"

using tervik::net::peer_reply_result;
using tervik::net::PeerStatus;
using tervik::net::request_kind;
using tervik::net::request_only_reads;
using tervik::net::RequestAgentAttach;
using tervik::net::RequestAgentInput;
using tervik::net::RequestAgentStop;
using tervik::net::RequestLog;
using tervik::net::RequestRenameSelf;
using tervik::net::RequestStatus;
using tervik::net::RequestTcp;
using tervik::net::RequestWorkshopApprove;
using tervik::net::RequestWorkshopFile;
using tervik::net::RequestWorkshopManifest;
using tervik::net::ResponseError;
using tervik::net::ResponseOk;
using tervik::net::stream_priority;
using tervik::net::unexpected_response;

using tervik::agents::StartAgent;

namespace tervik {
namespace {

// Pins the JSON wire form of peer requests and replies by parsing literal text, comparing the
// values or exact error texts, and writing values back to compact JSON. Status replies are built
// by one body helper whose tail adds the optional keys, while failing requests go through a helper
// that turns the thrown reason into a string. The remaining tests check what is derived from a
// parsed message: stream priority, whether a request only reads, and how a reply becomes a result
// or an error. Nothing mutable is shared, so the tests can run in any order.
const std::string ID(64, 'a');

// The tail goes in just before the closing brace, so it must be empty or begin with a comma;
// anything else makes the body malformed JSON.
std::string status_body(std::string_view tail) {
  return R"({"kind":"status","name":"Studio","version":"0.3.3","platform":"macos","addr":{"id":")" + ID +
         R"(","addrs":[]},"circle_head":[0,""],"services":[],"adapters":[],"sessions":[],)"
         R"("accepts_remote_agents":true,"workshop_digest":"d")" +
         std::string(tail) + "}";
}

// The count leaves out the `kind` tag: the body carries ten keys besides it, and the tail in the
// last check adds three.
TEST(PeerStatusJson, WritesAllThirteenKeysAndReadsBack) {
  auto r = json::from_json<net::Response>(status_body(""));
  const auto* s = std::get_if<PeerStatus>(&r);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->pending_approvals.empty());
  EXPECT_FALSE(s->accepts_approvals_from_you);
  EXPECT_EQ(s->device_kind, "desktop");
  // Compares whole strings, so key order matters too, and the three defaulted keys must be written
  // although the input lacked them.
  EXPECT_EQ(json::to_json_compact(r),
            status_body(R"(,"pending_approvals":[],"accepts_approvals_from_you":false,"device_kind":"desktop")"));
}

TEST(PeerStatusJson, RequiredKeysAndCircleHeadShape) {
  std::string body = status_body("");
  // Cutting from the comma before the key keeps the shortened object well formed, so the throw
  // comes from the absent key and not from broken syntax.
  std::string no_digest = body.substr(0, body.find(R"(,"workshop_digest")")) + "}";
  EXPECT_THROW(json::from_json<net::Response>(no_digest), json::JsonError);
  std::string three = body;
  // The 6 is the length of `[0,""]`; the replacement adds a third element to what must be a pair.
  three.replace(three.find(R"([0,""])"), 6, R"([0,"",1])");
  EXPECT_THROW(json::from_json<net::Response>(three), json::JsonError);
}

TEST(ResponseJson, OkAndErrorForms) {
  EXPECT_EQ(json::to_json_compact(net::Response{ResponseOk{}}), R"({"kind":"ok"})");
  EXPECT_EQ(json::from_json<net::Response>(R"({"kind":"ok","extra":1})"), net::Response{ResponseOk{}});
  EXPECT_EQ(json::to_json_compact(net::Response{ResponseError{""}}), R"({"kind":"error","message":""})");
  // The tag is found by name, so it may follow the fields it governs.
  EXPECT_EQ(json::from_json<net::Response>(R"({"message":"m","kind":"error"})"), net::Response{ResponseError{"m"}});
}

}  // namespace
}  // namespace tervik

namespace tervik {
namespace {

// Returns "(read)" when parsing succeeds, so an input that was wrongly accepted shows up as a
// plain string mismatch. Exceptions other than JsonError pass through and fail the test.
std::string read_error(std::string_view body) {
  try {
    json::from_json<net::Request>(body);
  } catch (const json::JsonError& e) {
    return e.reason();
  }
  return "(read)";
}

TEST(RequestJson, TagsAndVariantsWithoutData) {
  EXPECT_EQ(json::from_json<net::Request>(R"({"kind":"status","extra":1})"), net::Request{RequestStatus{}});
  // A request may also be an array: the tag first, then the fields by position.
  EXPECT_EQ(json::from_json<net::Request>(R"(["status"])"), net::Request{RequestStatus{}});
  // Lengths in these errors leave out the tag: `["status",1]` has two elements but is reported as
  // length 1.
  EXPECT_EQ(read_error(R"(["status",1])"), "invalid length 1, expected 0 elements in sequence");
  EXPECT_EQ(json::from_json<net::Request>(R"({"service":"web","kind":"tcp"})"), net::Request{RequestTcp{"web"}});
  std::string unknown = read_error(R"({"kind":"Status"})");
  // Finding the text at position 0 makes this a prefix check, so kinds in the middle of the list
  // can change without breaking it. It also shows that tags are case-sensitive.
  EXPECT_EQ(unknown.rfind("unknown variant `Status`, expected one of `status`, `log`", 0), 0u) << unknown;
  EXPECT_NE(unknown.find("`workshop_approve`"), std::string::npos);
  // 18 is the length of `workshop_approve` with its two backquotes, which pins it as the last kind
  // listed.
  EXPECT_EQ(unknown.substr(unknown.size() - 18), "`workshop_approve`");
  EXPECT_EQ(read_error("{}"), "missing field `kind`");
  EXPECT_EQ(read_error("[]"), "missing field `kind`");
  EXPECT_EQ(read_error(R"("status")"), R"(invalid type: string "status", expected internally tagged enum Request)");
}

TEST(RequestJson, AgentStartDefaultsAndWrittenForm) {
  auto start = std::get<StartAgent>(json::from_json<net::Request>(R"({"kind":"agent_start","adapter":"a"})"));
  // Only the adapter is required; a terminal size left out becomes 120 columns by 36 rows.
  EXPECT_EQ(start, (StartAgent{"a", std::nullopt, std::nullopt, {}, std::nullopt, 120, 36}));
  EXPECT_EQ(read_error(R"({"kind":"agent_start"})"), "missing field `adapter`");
  EXPECT_EQ(std::get<StartAgent>(json::from_json<net::Request>(R"(["agent_start","a"])")).cols, 120);
  // Unset optionals are written as null and empty args as [], so no key is dropped.
  EXPECT_EQ(
      json::to_json_compact(net::Request{StartAgent{"codex", std::nullopt, std::nullopt, {}, std::nullopt, 80, 24}}),
      R"({"kind":"agent_start","adapter":"codex","runtime":null,"cwd":null,"args":[],"prompt":null,)"
      R"("cols":80,"rows":24})");
}

TEST(RequestJson, FieldsOfTheOtherKinds) {
  EXPECT_EQ(read_error(R"({"kind":"agent_attach","id":"s","cols":80})"), "missing field `rows`");
  EXPECT_EQ(json::from_json<net::Request>(R"({"kind":"agent_attach","id":"s","cols":80,"rows":24})"),
            net::Request{(RequestAgentAttach{"s", 80, 24, std::nullopt})});
  // An explicit null tail reads the same as an absent one.
  EXPECT_EQ(json::from_json<net::Request>(R"({"kind":"agent_attach","id":"s","cols":80,"rows":24,"tail":null})"),
            net::Request{(RequestAgentAttach{"s", 80, 24, std::nullopt})});
  EXPECT_EQ(read_error(R"({"kind":"agent_attach","id":"s","cols":80,"rows":24,"tail":-1})"),
            "invalid value: integer `-1`, expected u32");
  // 65536 is one past the largest u16, so it must be refused and not wrapped to 0.
  EXPECT_EQ(read_error(R"({"kind":"agent_attach","id":"s","cols":65536,"rows":24})"),
            "invalid value: integer `65536`, expected u16");
  // Two values follow the tag here, yet the message expects 4, since it counts the optional tail
  // as well.
  EXPECT_EQ(read_error(R"(["agent_attach","s",80])"),
            "invalid length 2, expected struct variant Request::AgentAttach with 4 elements");
  // A repeated key is an error; neither the first nor the last value wins.
  EXPECT_EQ(read_error(R"({"kind":"agent_input","id":"s","data":"a","data":"b"})"), "duplicate field `data`");
  EXPECT_EQ(read_error(R"(["rename_self","a","b"])"), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(json::to_json_compact(net::Request{RequestAgentAttach{"s", 1, 2, std::nullopt}}),
            R"({"kind":"agent_attach","id":"s","cols":1,"rows":2,"tail":null})");
}

TEST(RequestKinds, PrioritiesAndWhatOnlyReads) {
  EXPECT_EQ(stream_priority(net::Request{RequestTcp{"web"}}), -10);
  EXPECT_EQ(stream_priority(net::Request{RequestWorkshopFile{"a", "h"}}), -5);
  EXPECT_EQ(stream_priority(net::Request{RequestAgentAttach{}}), 0);
  EXPECT_EQ(stream_priority(net::Request{RequestStatus{}}), 0);
  // The payloads are default-constructed, so the answer has to come from the kind alone.
  for (const net::Request& r : {net::Request{RequestStatus{}}, net::Request{RequestLog{}},
                                net::Request{RequestWorkshopManifest{}}, net::Request{RequestWorkshopFile{}}}) {
    EXPECT_TRUE(request_only_reads(r)) << request_kind(r);
  }
  // Opening a TCP stream or attaching to an agent counts as more than reading, although neither
  // name suggests a change.
  for (const net::Request& r :
       {net::Request{StartAgent{}}, net::Request{RequestAgentInput{}}, net::Request{RequestAgentStop{}},
        net::Request{RequestRenameSelf{}}, net::Request{RequestWorkshopApprove{}}, net::Request{RequestTcp{}},
        net::Request{RequestAgentAttach{}}}) {
    EXPECT_FALSE(request_only_reads(r)) << request_kind(r);
  }
}

TEST(ResponseJson, ReplyResultAndUnexpectedReplies) {
  try {
    peer_reply_result(net::Response{ResponseError{"no circle"}});
    // Reached only if the error reply did not throw; without it the test would pass silently in
    // that case.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "no circle");
  }
  EXPECT_EQ(peer_reply_result(net::Response{ResponseOk{}}), net::Response{ResponseOk{}});
  // The text uses the variant's name `Ok`, not the wire tag `ok`.
  EXPECT_EQ(unexpected_response(net::Response{ResponseOk{}}).text(), "unexpected response Ok");
  // Stays empty if parsing does not throw, so the comparison below fails in that case too.
  std::string pong;
  try {
    json::from_json<net::Response>(R"({"kind":"pong"})");
  } catch (const json::JsonError& e) {
    pong = e.reason();
  }
  EXPECT_EQ(pong,
            "unknown variant `pong`, expected one of `ok`, `error`, `status`, `log`, `manifest`, `agent_started`");
}

}  // namespace
}  // namespace tervik
