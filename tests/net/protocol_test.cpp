// Peer replies: the status record's keys and defaults, and the reply tags.
#include "core/net/protocol.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tervik {
namespace {

const std::string ID(64, 'a');

std::string status_body(std::string_view tail) {
  return R"({"kind":"status","name":"Studio","version":"0.3.3","platform":"macos","addr":{"id":")" + ID +
         R"(","addrs":[]},"circle_head":[0,""],"services":[],"adapters":[],"sessions":[],)"
         R"("accepts_remote_agents":true,"workshop_digest":"d")" + std::string(tail) + "}";
}

TEST(PeerStatusJson, WritesAllThirteenKeysAndReadsBack) {
  auto r = json::from_json<Response>(status_body(""));
  const auto* s = std::get_if<PeerStatus>(&r);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->pending_approvals.empty());
  EXPECT_FALSE(s->accepts_approvals_from_you);
  EXPECT_EQ(s->device_kind, "desktop");
  EXPECT_EQ(json::to_json_compact(r),
            status_body(R"(,"pending_approvals":[],"accepts_approvals_from_you":false,"device_kind":"desktop")"));
}

TEST(PeerStatusJson, RequiredKeysAndCircleHeadShape) {
  std::string body = status_body("");
  std::string no_digest = body.substr(0, body.find(R"(,"workshop_digest")")) + "}";
  EXPECT_THROW(json::from_json<Response>(no_digest), json::JsonError);
  std::string three = body;
  three.replace(three.find(R"([0,""])"), 6, R"([0,"",1])");
  EXPECT_THROW(json::from_json<Response>(three), json::JsonError);
}

TEST(ResponseJson, OkAndErrorForms) {
  EXPECT_EQ(json::to_json_compact(Response{ResponseOk{}}), R"({"kind":"ok"})");
  EXPECT_EQ(json::from_json<Response>(R"({"kind":"ok","extra":1})"), Response{ResponseOk{}});
  EXPECT_EQ(json::to_json_compact(Response{ResponseError{""}}), R"({"kind":"error","message":""})");
  EXPECT_EQ(json::from_json<Response>(R"({"message":"m","kind":"error"})"), Response{ResponseError{"m"}});
}

}  // namespace
}  // namespace tervik
