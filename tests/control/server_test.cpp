// The control server over real loopback connections: token layer, the frame's
// replies, rejection texts, keep-alive and stop.
#include <gtest/gtest.h>

#include "control/test_server.hpp"

namespace tervik::control {
namespace {

using namespace testing;

// Canned routes that let the tests drive the server down one path at a time: a fixed success,
// handlers that throw, a JSON body, a query value, a path parameter and a body echoed as its
// length. Handlers return or throw and leave the wire format to the server, so the exact replies
// checked below are the server's work.
Router frame_router() {
  Router r;
  r.get("/v1/status", [](Request&) -> boost::asio::awaitable<Response> { co_return Response::json(R"({"ok":true})"); });
  r.post("/v1/shutdown",
         [](Request&) -> boost::asio::awaitable<Response> { co_return Response::json(R"({"ok":true})"); });
  r.get("/v1/fail", [](Request&) -> boost::asio::awaitable<Response> {
    // Three messages form one error chain, outermost first. The quotes in the last one make the
    // test notice missing JSON escaping.
    throw Error(std::vector<std::string>{"outer", "middle", "inner \"quoted\""});
    // Not reached, but the co_return makes the lambda a coroutine. Without it the throw would come
    // out of the plain call instead of out of the awaited handler. The next route does the same.
    co_return Response{};
  });
  r.get("/v1/plain-exception", [](Request&) -> boost::asio::awaitable<Response> {
    throw std::runtime_error("out of cheese");
    co_return Response{};
  });
  r.patch("/v1/config", [](Request& req) -> boost::asio::awaitable<Response> {
    const auto& body = req.json_body();
    // The handler stands in for a parser: two fixed bodies select the syntax and the data
    // rejection, and other bodies come back unchanged.
    if (body == "not json") reject_json_syntax("expected value at line 1 column 1");
    if (body == R"({"port":"x"})") reject_json_data("port", "invalid type: string \"x\", expected u16");
    co_return Response::json(body);
  });
  r.get("/v1/workshop/history", [](Request& req) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, req.query_value("path").value_or("<none>"));
  });
  r.del("/v1/forwards/{port}", [](Request& req) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, std::to_string(req.port_param("port")));
  });
  r.post("/v1/echo", [](Request& req) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, fmt::format("{} bytes", req.body.size()));
  });
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one gets its own server and port and no
  // connection state carries over.
  TestServer server{frame_router()};
  RawReply call(std::string_view method, std::string_view target, std::string_view headers = "",
                std::string_view body = "") {
    return exchange(server.port(), raw_request(method, target, headers, body));
  }
};

TEST_F(ServerTest, TokenStandsInFrontOfEveryReply) {
  // A served route, an unknown path, a wrong method and a POST route must all answer 401, so a
  // caller without the token cannot tell which routes exist.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/v1/status"}, {"GET", "/v1/nothing"}, {"DELETE", "/v1/status"}, {"POST", "/v1/shutdown"}}) {
    SCOPED_TRACE(method + " " + target);
    auto r = call(method, target);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, R"({"error":"missing or invalid token"})");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_FALSE(r.headers.contains("www-authenticate"));
    // Swaps the first character for 'f', giving a wrong token of the right length. This works only
    // while TEST_TOKEN starts with some other character.
    EXPECT_EQ(call(method, target, bearer("f" + TEST_TOKEN.substr(1))).status, 401u);
    // The right token under a lowercase scheme name is still refused: "Bearer" is matched exactly.
    EXPECT_EQ(call(method, target, "authorization: bearer " + TEST_TOKEN + "\r\n").status, 401u);
  }
  auto ok = call("GET", "/v1/status", bearer());
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  EXPECT_EQ(ok.headers["content-type"], "application/json");

  auto missing = call("GET", "/v1/nothing", bearer());
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"the daemon has no route for GET /v1/nothing"})");
  EXPECT_EQ(missing.headers["content-type"], "application/json");

  auto wrong_method = call("DELETE", "/v1/status", bearer());
  EXPECT_EQ(wrong_method.status, 405u);
  EXPECT_EQ(wrong_method.body, "");
  // HEAD is allowed although the router registered only GET for this path.
  EXPECT_EQ(wrong_method.headers["allow"], "GET,HEAD");

  // The query form passes wherever the piece stands, and the handler still
  // reads its own keys beside it.
  auto q = call("GET", "/v1/workshop/history?token=nope&token=" + TEST_TOKEN + "&path=x");
  EXPECT_EQ(q.status, 200u);
  EXPECT_EQ(q.body, "x");
  // The query key is case-sensitive, and on the next line one extra character after a valid token
  // spoils it: a matching prefix is not enough.
  EXPECT_EQ(call("GET", "/v1/status?Token=" + TEST_TOKEN).status, 401u);
  EXPECT_EQ(call("GET", "/v1/status?token=" + TEST_TOKEN + "0").status, 401u);
  // A header with a byte outside visible ASCII counts as absent; the query
  // still counts.
  EXPECT_EQ(call("GET", "/v1/status?token=" + TEST_TOKEN, "authorization: Bearer \xc3\xa9\r\n").status, 200u);
  // The valid token followed by two non-ASCII bytes is not trimmed to its good part, and with no
  // token in the query the request fails.
  EXPECT_EQ(call("GET", "/v1/status", "authorization: Bearer " + TEST_TOKEN + "\xc3\xa9\r\n").status, 401u);
}

TEST_F(ServerTest, HandlerFailuresBecome400WithTheWholeChain) {
  auto r = call("GET", "/v1/fail", bearer());
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // The chain is joined with ": " from the outside in, and the inner quotes arrive escaped.
  EXPECT_EQ(r.body, R"({"error":"outer: middle: inner \"quoted\""})");

  auto plain = call("GET", "/v1/plain-exception", bearer());
  EXPECT_EQ(plain.status, 400u);
  EXPECT_EQ(plain.body, R"({"error":"out of cheese"})");
}

TEST_F(ServerTest, ReadersRefuseWithTheirPlainTexts) {
  struct Case {
    std::string method, target, headers, body;
    unsigned status;
    std::string text;
  };
  const std::string json = "content-type: application/json\r\n";
  // The rows cover a missing and a wrong content type (415), bad syntax (400), a wrong type inside
  // valid JSON (422), a repeated query key, and path ports that are out of range (70000 is above
  // 65535) or not numeric.
  const std::vector<Case> cases = {
      {"PATCH", "/v1/config", "", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"PATCH", "/v1/config", "content-type: text/plain\r\n", "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"PATCH", "/v1/config", json, "not json", 400,
       "Failed to parse the request body as JSON: expected value at line 1 column 1"},
      {"PATCH", "/v1/config", json, R"({"port":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: port: invalid type: string \"x\", expected u16"},
      {"GET", "/v1/workshop/history?path=a&path=b", "", "", 400,
       "Failed to deserialize query string: duplicate field `path`"},
      {"DELETE", "/v1/forwards/70000", "", "", 400, "Invalid URL: Cannot parse `port` with value `70000` to a `u16`"},
      {"DELETE", "/v1/forwards/abc", "", "", 400, "Invalid URL: Cannot parse `port` with value `abc` to a `u16`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = call(c.method, c.target, bearer() + c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    // These rejections are plain text, unlike the JSON error objects used for a bad token, an
    // unknown route or a handler that throws.
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  }
  // A content type with a "+json" suffix is accepted as JSON too.
  auto ok = call("PATCH", "/v1/config", bearer() + "content-type: application/merge-patch+json\r\n", R"({"a":1})");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"a":1})");
  // A leading plus sign parses, and the handler prints the number back without it.
  EXPECT_EQ(call("DELETE", "/v1/forwards/+8080", bearer()).body, "8080");
}

TEST_F(ServerTest, BodyLimitIsCheckedAfterTheToken) {
  std::string big(REQUEST_BODY_LIMIT + 1, 'x');
  auto over = call("POST", "/v1/echo", bearer(), big);
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  // The same oversized body without a token gets 401 instead of 413, which shows the order of the
  // two checks.
  EXPECT_EQ(call("POST", "/v1/echo", "", big).status, 401u);
  // The limit is inclusive: exactly REQUEST_BODY_LIMIT bytes pass and one more is refused.
  auto at_limit = call("POST", "/v1/echo", bearer(), std::string(REQUEST_BODY_LIMIT, 'x'));
  EXPECT_EQ(at_limit.status, 200u);
  EXPECT_EQ(at_limit.body, fmt::format("{} bytes", REQUEST_BODY_LIMIT));
  // A chunked body is read whole.
  auto chunked = exchange(server.port(), "POST /v1/echo HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + bearer() +
                                             "transfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // Chunks of 3 and 2 bytes reach the handler as one body of 5, without the chunk framing.
  EXPECT_EQ(chunked.body, "5 bytes");
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnectionAndHeadHasNoBody) {
  int fd = connect_loopback(server.port());
  // All three requests go out in one write, so the server must keep the bytes it has read past the
  // first. Only the last asks for the connection to close, which is what lets read_all finish.
  std::string two = "GET /v1/status HTTP/1.1\r\nhost: x\r\n" + bearer() + "\r\n" +
                    "HEAD /v1/status HTTP/1.1\r\nhost: x\r\n" + bearer() + "\r\n" +
                    "GET /v1/nothing HTTP/1.1\r\nhost: x\r\nconnection: close\r\n" + bearer() + "\r\n";
  send_all(fd, two);
  auto raw = read_all(fd);
  ::close(fd);
  auto first_end = raw.find(R"({"ok":true})");
  ASSERT_NE(first_end, std::string::npos) << raw;
  // 11 is the length of {"ok":true}, so rest begins exactly where the HEAD reply should.
  auto rest = raw.substr(first_end + 11);
  ASSERT_TRUE(rest.starts_with("HTTP/1.1 200")) << rest;
  // HEAD announces the length GET would have sent, though no body follows.
  EXPECT_NE(rest.find("Content-Length: 11\r\n"), std::string::npos) << rest;
  // Skips the HEAD reply's headers. Had a body been sent, this text would start with it and not
  // with the 404 status line.
  auto third = rest.substr(rest.find("\r\n\r\n") + 4);
  EXPECT_TRUE(third.starts_with("HTTP/1.1 404")) << third;
  EXPECT_EQ(raw.find(R"({"ok":true})", first_end + 1), std::string::npos);  // HEAD carried no body
}

TEST_F(ServerTest, MalformedRequestIsRefusedAndClosed) {
  auto r = exchange(server.port(), "NOT-HTTP\r\n\r\n");
  EXPECT_EQ(r.status, 400u);
  // The padding alone is as long as the header limit, so the request line and other headers push
  // the total over it.
  auto huge = call("GET", "/v1/status", bearer() + "x-pad: " + std::string(REQUEST_HEADER_LIMIT, 'a') + "\r\n");
  EXPECT_EQ(huge.status, 431u);
}

TEST(ServerLifecycle, BindReportsPortAndErrorsAndStopEndsServe) {
  TestServer first(frame_router());
  ASSERT_NE(first.port(), 0);
  // Declared before the second server, which runs on its executor, so that it is destroyed after
  // it.
  Runtime rt(1, 1);
  ControlServer second(rt.executor(), frame_router(), TEST_TOKEN);
  try {
    second.bind(first.port());
    ADD_FAILURE() << "second bind succeeded";
  } catch (const Error& e) {
    // Comparing with a freshly built system_error avoids hard-coding the platform's wording.
    EXPECT_EQ(e.text(), system_error(EADDRINUSE).text());
  }
  // An idle keep-alive connection does not hold the stop up.
  int idle = connect_loopback(first.port());
  send_all(idle, "GET /v1/status HTTP/1.1\r\nhost: x\r\n" + bearer() + "\r\n");
  std::string got;
  char buf[1024];
  // TCP may deliver the reply in pieces. It must be drained completely here, or leftovers would
  // show up in the empty-read check after the stop.
  while (got.find(R"({"ok":true})") == std::string::npos) {
    auto n = ::recv(idle, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  first.server().stop();
  EXPECT_EQ(first.done().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A future is also ready when it holds an exception; get() rethrows it, so a serve loop that
  // ended in failure fails the test.
  first.done().get();
  EXPECT_EQ(read_all(idle), "");  // closed by the stop
  ::close(idle);
}

}  // namespace
}  // namespace tervik::control
