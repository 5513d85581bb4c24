#include "core/control/unbuilt_routes.hpp"

#include <string_view>

#include <fmt/format.h>

namespace tervik::control {

namespace {

struct UnbuiltRoute {
  std::string_view method;
  std::string_view pattern;
  std::string_view what;  // the subject of "... is not built into this version of tervik yet"
};

// Delete a line when its route lands.
constexpr UnbuiltRoute UNBUILT_ROUTES[] = {
    {"GET", "/v1/models", "the models gateway"},
    {"POST", "/v1/models/share", "the models gateway"},
    {"DELETE", "/v1/models/share/{server}", "the models gateway"},
    {"GET", "/v1/desktop", "screen sharing"},
    {"POST", "/v1/desktop/share", "screen sharing"},
    {"DELETE", "/v1/desktop/share", "screen sharing"},
    {"POST", "/v1/desktop/open", "screen sharing"},
};

}  // namespace

void add_unbuilt_routes(Router& router) {
  for (const auto& route : UNBUILT_ROUTES) {
    if (router.match(route.method, route.pattern).kind == RouteMatch::Kind::Found) continue;
    std::string body = error_body_json(fmt::format("{} is not built into this version of tervik yet", route.what));
    router.add(route.method, route.pattern, [body](Request&) -> asio::awaitable<Response> {
      co_return Response::json(body, 501);
    });
  }
}

}  // namespace tervik::control
