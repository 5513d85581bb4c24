#include "core/net/transport/relay_protocol.hpp"

#include <string_view>

namespace tervik::transport {

std::string encode_relay_frame(const RelayMessage& message) {
  std::string body = json::to_json_compact(message);
  std::string out;
  out.reserve(4 + body.size());
  auto n = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out += body;
  return out;
}

RelayMessage decode_relay_body(std::span<const std::uint8_t> body) {
  return json::from_json<RelayMessage>(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace tervik::transport
