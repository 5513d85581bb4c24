// Stand-ins for the routes that are not built: a sentence instead of an
// empty 404, and never in the way of a route that is built.
#include <gtest/gtest.h>

#include "control/test_server.hpp"
#include "core/control/unbuilt_routes.hpp"

namespace tervik::control {
namespace {

using namespace testing;

TEST(UnbuiltRoutes, AnswerWithWhatIsMissingAndLeaveBuiltRoutesAlone) {
  Router router;
  router.get("/v1/workshop", [](Request&) -> asio::awaitable<Response> { co_return Response::json(R"({"dir":"/w"})"); });
  router.del("/v1/services/{name}", [](Request& req) -> asio::awaitable<Response> {
    // Doubled braces are literal braces to fmt, so the name "web" gives {"removed":"web"}.
    co_return Response::json(fmt::format(R"({{"removed":"{}"}})", req.param("name")));
  });
  add_unbuilt_routes(router);
  TestServer server(std::move(router));

  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/workshop", 200, R"({"dir":"/w"})"},
      {"DELETE", "/v1/services/web", 200, R"({"removed":"web"})"},
      {"POST", "/v1/desktop/share", 501, R"({"error":"screen sharing is not built into this version of tervik yet"})"},
      {"POST", "/v1/models/share", 501, R"({"error":"the models gateway is not built into this version of tervik yet"})"},
      {"GET", "/v1/desktop", 501, R"({"error":"screen sharing is not built into this version of tervik yet"})"},
      {"DELETE", "/v1/desktop/share", 501, R"({"error":"screen sharing is not built into this version of tervik yet"})"},
      {"GET", "/v1/models?x=1", 501, R"({"error":"the models gateway is not built into this version of tervik yet"})"},
      {"GET", "/v1/nowhere", 404, R"({"error":"the daemon has no route for GET /v1/nowhere"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // read_all returns only when the peer closes, so each case opens a connection of its own.
    auto r = exchange(server.port(), raw_request(c.method, c.target, bearer()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // parse_reply lowercases header names; a missing header reads as an empty string here and
    // fails the comparison.
    EXPECT_EQ(r.headers["content-type"], "application/json");
  }
  // The token check stands in front of the stand-ins too.
  EXPECT_EQ(exchange(server.port(), raw_request("GET", "/v1/models")).status, 401u);
}

}  // namespace
}  // namespace tervik::control
