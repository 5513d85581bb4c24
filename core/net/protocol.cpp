#include "core/net/protocol.hpp"

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/json.hpp"

namespace tervik::net {

std::string_view request_kind(const Request& request) {
  return json::detail::EnumDesc<Request>::tags()[request.index()];
}

std::int32_t stream_priority(const Request& request) {
  if (std::holds_alternative<RequestTcp>(request)) return TCP_STREAM_PRIORITY;
  if (std::holds_alternative<RequestWorkshopFile>(request)) return WORKSHOP_FILE_STREAM_PRIORITY;
  return DEFAULT_STREAM_PRIORITY;
}

bool request_only_reads(const Request& request) {
  return std::holds_alternative<RequestStatus>(request) || std::holds_alternative<RequestLog>(request) ||
         std::holds_alternative<RequestWorkshopManifest>(request) ||
         std::holds_alternative<RequestWorkshopFile>(request);
}

std::string_view response_kind(const Response& response) {
  return json::detail::EnumDesc<Response>::tags()[response.index()];
}

Response peer_reply_result(Response response) {
  if (const auto* e = std::get_if<ResponseError>(&response)) throw Error(e->message);
  return response;
}

Error unexpected_response(const Response& response) {
  return Error(fmt::format("unexpected response {}", json::debug_text(response)));
}

}  // namespace tervik::net
