// The router, the token check and the request helpers, without a network.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/control/server.hpp"

namespace tervik::control {
namespace {

Handler named(std::string name) {
  return [name](Request&) -> boost::asio::awaitable<Response> { co_return Response::text(200, name); };
}

std::string run(const Handler& h) {
  asio::io_context io;
  Request req;
  auto fut = asio::co_spawn(io, h(req), asio::use_future);
  io.run();
  return fut.get().body;
}

Router table_router() {
  Router r;
  r.get("/v1/status", named("status"));
  r.get("/v1/services", named("list services"));
  r.post("/v1/services", named("expose"));
  r.get("/v1/services/candidates", named("candidates"));
  r.del("/v1/services/{name}", named("unexpose"));
  r.get("/v1/desktop", named("desktop"));
  r.post("/v1/desktop/share", named("share"));
  r.del("/v1/desktop/share", named("unshare"));
  r.get("/v1/agents/{machine}/{id}/peek", named("peek"));
  r.websocket("/v1/agents/{machine}/{id}/attach",
              [](Request&) -> boost::asio::awaitable<WebSocketSession> { co_return WebSocketSession{}; });
  r.get("/a/b/c", named("abc"));
  r.get("/a/{x}/d", named("xd"));
  return r;
}

TEST(Router, PrecedenceDecodingAndMethodsFollowTheTable) {
  struct Case {
    std::string method, path;
    RouteMatch::Kind kind;
    std::string handler;  // HTTP route's name, "ws" for the WebSocket route
    std::map<std::string, std::string, std::less<>> params;
    std::string allow = {};
  };
  using K = RouteMatch::Kind;
  const std::vector<Case> cases = {
      {"GET", "/v1/status", K::Found, "status", {}},
      {"DELETE", "/v1/status", K::MethodNotAllowed, "", {}, "GET,HEAD"},
      {"GET", "/v1/nothing", K::NotFound, "", {}},
      {"GET", "/v1/status/", K::NotFound, "", {}},
      {"GET", "v1/status", K::NotFound, "", {}},
      {"GET", "/v1/st%61tus", K::NotFound, "", {}},  // literals match the raw path
      // A literal segment wins over a parameter, and then decides the method.
      {"GET", "/v1/services/candidates", K::Found, "candidates", {}},
      {"DELETE", "/v1/services/candidates", K::MethodNotAllowed, "", {}, "GET,HEAD"},
      {"DELETE", "/v1/services/web", K::Found, "unexpose", {{"name", "web"}}},
      // Parameters are percent-decoded after matching; "+" stays.
      {"DELETE", "/v1/services/web%20app", K::Found, "unexpose", {{"name", "web app"}}},
      {"DELETE", "/v1/services/a%2Fb", K::Found, "unexpose", {{"name", "a/b"}}},
      {"DELETE", "/v1/services/a+b", K::Found, "unexpose", {{"name", "a+b"}}},
      {"DELETE", "/v1/services/100%", K::Found, "unexpose", {{"name", "100%"}}},
      {"DELETE", "/v1/services/", K::NotFound, "", {}},  // parameters are never empty
      {"DELETE", "/v1/services/a/b", K::NotFound, "", {}},
      {"GET", "/v1/desktop", K::Found, "desktop", {}},
      {"GET", "/v1/desktop/share", K::MethodNotAllowed, "", {}, "DELETE,POST"},
      {"DELETE", "/v1/desktop/share", K::Found, "unshare", {}},
      // No dot-segment normalisation.
      {"GET", "/v1/agents/../abc/peek", K::Found, "peek", {{"machine", ".."}, {"id", "abc"}}},
      {"GET", "/v1/agents/../status", K::NotFound, "", {}},
      {"GET", "/v1/agents/studio/0badf00d/attach", K::Found, "ws", {{"machine", "studio"}, {"id", "0badf00d"}}},
      {"POST", "/v1/agents/studio/0badf00d/attach", K::MethodNotAllowed, "", {}, "GET"},
      // A literal that leads nowhere falls back to the parameter.
      {"GET", "/a/b/d", K::Found, "xd", {{"x", "b"}}},
      {"GET", "/a/b/c", K::Found, "abc", {}},
      {"HEAD", "/v1/status", K::Found, "status", {}},
      {"HEAD", "/v1/agents/studio/0badf00d/attach", K::MethodNotAllowed, "", {}, "GET"},
  };
  Router router = table_router();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto m = router.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    if (c.kind == K::MethodNotAllowed) {
      EXPECT_EQ(m.allow, c.allow);
    }
    if (c.kind != K::Found) continue;
    EXPECT_EQ(m.params, c.params);
    if (c.handler == "ws") {
      EXPECT_NE(m.websocket, nullptr);
      EXPECT_EQ(m.handler, nullptr);
    } else {
      ASSERT_NE(m.handler, nullptr);
      EXPECT_EQ(run(*m.handler), c.handler);
    }
    EXPECT_EQ(m.head_as_get, c.method == "HEAD");
  }
}

TEST(Router, RefusesAmbiguousOrMalformedRoutes) {
  Router r;
  r.get("/v1/circle/pair/{job}", named("a"));
  EXPECT_THROW(r.get("/v1/circle/pair/{job}", named("b")), Error);    // twice
  EXPECT_THROW(r.del("/v1/circle/pair/{other}", named("c")), Error);  // other name
  EXPECT_THROW(r.get("v1/x", named("d")), Error);                     // no leading "/"
  EXPECT_THROW(r.get("/v1/{}", named("e")), Error);                   // empty name
  EXPECT_THROW(r.get("/v1/{a", named("f")), Error);                   // unclosed
  EXPECT_THROW(r.get("/v1/x{a}", named("g")), Error);                 // brace in a literal
  EXPECT_NO_THROW(r.del("/v1/circle/pair/{job}", named("h")));        // same path, other method
  EXPECT_NO_THROW(r.post("/v1/circle/pair/{job}/confirm", named("i")));
}

TEST(Token, ComparisonNeedsSameLengthAndBytes) {
  EXPECT_TRUE(token_matches("", ""));
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abd", "abc"));
  EXPECT_FALSE(token_matches("ab", "abc"));
  EXPECT_FALSE(token_matches("abcd", "abc"));
  EXPECT_FALSE(token_matches("", "abc"));
  EXPECT_FALSE(token_matches(std::string("ab\0", 3), "abc"));
}

TEST(Token, HeaderAndQueryFormsFollowTheirRules) {
  const std::string t = "0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::optional<std::string> header;
    std::string query;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", false},
      {"Bearer " + t, "", true},
      {"bearer " + t, "", false},  // scheme word case
      {"BEARER " + t, "", false},
      {"Bearer  " + t, "", false},       // two spaces
      {"Bearer " + t + " ", "", false},  // untrimmed rest
      {"Bearer", "", false},
      {"Bearer ", "", false},
      {t, "", false},
      {"Bearer " + t.substr(1), "", false},
      {"Bearer " + t + "\x01", "", false},           // control byte: as if absent
      {"Bearer " + t + "\x01", "token=" + t, true},  // ... and the query still counts
      {"Bearer nope", "token=" + t, true},           // a wrong header does not spoil the query
      {"Bearer " + t, "token=nope", true},
      {std::nullopt, "token=" + t, true},
      {std::nullopt, "cols=80&token=" + t + "&rows=24", true},
      {std::nullopt, "token=nope&token=" + t, true},  // a later piece matches
      {std::nullopt, "Token=" + t, false},
      {std::nullopt, "token=" + t + "x", false},
      {std::nullopt, "token=" + t.substr(0, 47) + "%66", false},  // no percent-decoding
      {std::nullopt, "token%3D" + t, false},
      {std::nullopt, "token=", false},
      {std::nullopt, "x=token=" + t, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "header=" << c.header.value_or("<none>") << " query=" << c.query);
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(request_has_token(h, c.query, t), c.ok);
  }
}

TEST(ErrorBody, EscapesQuotesBackslashesAndControlBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"({"error":""})"},
      {"missing or invalid token", R"({"error":"missing or invalid token"})"},
      {"say \"hi\" \\ there", R"({"error":"say \"hi\" \\ there"})"},
      {"a\b\t\n\f\rb", R"({"error":"a\b\t\n\f\rb"})"},
      {std::string("\x01\x1f\x00", 3), R"({"error":"\u0001\u001f\u0000"})"},
      {"\x7f caf\xc3\xa9 \xff /", "{\"error\":\"\x7f caf\xc3\xa9 \xff /\"}"},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(error_body_json(text), json);

  Error chain(std::vector<std::string>{"starting agent", "no machine 'x' in the circle", "gone"});
  auto reply = error_reply(chain);
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body, R"({"error":"starting agent: no machine 'x' in the circle: gone"})");
}

TEST(Redaction, HidesEveryTokenValueAndNothingElse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/status", "/v1/status"},
      {"/v1/a?token=secret", "/v1/a?token=<redacted>"},
      {"/v1/a?cols=80&token=secret&rows=24", "/v1/a?cols=80&token=<redacted>&rows=24"},
      {"/v1/a?Token=secret&to%6Ben=s2", "/v1/a?Token=<redacted>&to%6Ben=<redacted>"},
      {"/v1/a?tokens=1&x=token", "/v1/a?tokens=1&x=token"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_token(in), out);
}

Request request_with_query(std::string query) {
  Request r;
  r.query = std::move(query);
  r.query_pairs = parse_query_pairs(r.query);
  return r;
}

TEST(Query, PairsAreFormDecodedAndNumbersChecked) {
  auto pairs = parse_query_pairs("a=1&&b=x+y%2Bz&c&d=%zz&=e");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y+z"}, {"c", ""}, {"d", "%zz"}, {"", "e"}};
  EXPECT_EQ(pairs, want);

  struct Case {
    std::string query;
    std::optional<std::uint16_t> value;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, false},    {"token=abc&rows=5", std::nullopt, false},
      {"cols=80", 80, false},       {"cols=0", 0, false},
      {"cols=65535", 65535, false}, {"cols=%2B7", 7, false},  // a plus sign written as an escape
      {"cols=007", 7, false},       {"cols=+7", {}, true},    // a literal "+" is a space
      {"cols=", {}, true},          {"cols=%2B", {}, true},
      {"cols=-1", {}, true},        {"cols=abc", {}, true},
      {"cols=65536", {}, true},     {"cols=70000", {}, true},
      {"cols=1&cols=2", {}, true},  // given twice
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto req = request_with_query(c.query);
    if (c.refused) {
      try {
        req.query_u16("cols");
        ADD_FAILURE() << "not refused";
      } catch (const Rejection& r) {
        EXPECT_EQ(r.status(), 400u);
        EXPECT_TRUE(std::string_view(r.what()).starts_with("Failed to deserialize query string: ")) << r.what();
      }
    } else {
      EXPECT_EQ(req.query_u16("cols"), c.value);
    }
  }
  auto dup = request_with_query("path=a&path=b&token=1&token=2");
  try {
    dup.query_value("path");
    ADD_FAILURE() << "not refused";
  } catch (const Rejection& r) {
    EXPECT_STREQ(r.what(), "Failed to deserialize query string: duplicate field `path`");
  }
  EXPECT_EQ(request_with_query("token=1&path=x").query_value("path"), "x");
}

TEST(Request, PortParameterAndJsonContentType) {
  Request r;
  for (auto [value, ok] : std::vector<std::pair<std::string, bool>>{{"8080", true},
                                                                    {"+8080", true},
                                                                    {"0", true},
                                                                    {"65535", true},
                                                                    {"70000", false},
                                                                    {"abc", false},
                                                                    {"", false},
                                                                    {"-1", false},
                                                                    {" 80", false}}) {
    r.params["port"] = value;
    if (ok) {
      EXPECT_NO_THROW(r.port_param("port")) << value;
    } else {
      EXPECT_THROW(r.port_param("port"), Rejection) << value;
    }
  }

  struct Case {
    std::optional<std::string> type;
    bool required_ok;
    bool optional_present;  // for optional bodies; only when accepted
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false},
      {"application/json", true, true},
      {"Application/JSON; charset=utf-8", true, true},
      {"application/vnd.tervik+json", true, true},
      {"application/+json", false, false},
      {"text/plain", false, false},
      {"application/jsonx", false, false},
      {"json", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("<none>"));
    Request req;
    req.body = "{}";
    if (c.type) req.headers.emplace_back("content-type", *c.type);
    if (c.required_ok) {
      EXPECT_EQ(req.json_body(), "{}");
    } else {
      try {
        req.json_body();
        ADD_FAILURE() << "accepted";
      } catch (const Rejection& rej) {
        EXPECT_EQ(rej.status(), 415u);
        EXPECT_STREQ(rej.what(), "Expected request with `Content-Type: application/json`");
      }
    }
    if (!c.type) {
      EXPECT_EQ(req.optional_json_body(), std::nullopt);
    } else if (c.required_ok) {
      EXPECT_EQ(req.optional_json_body(), "{}");
    } else {
      EXPECT_THROW(req.optional_json_body(), Rejection);
    }
  }
}

}  // namespace
}  // namespace tervik::control
