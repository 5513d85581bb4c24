#include "core/net/transport/relay_protocol.hpp"

#include <string_view>

#include "core/util/json.hpp"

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
  return json::from_json<RelayMessage>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::optional<std::array<std::uint8_t, RELAY_KEY_BYTES>> relay_key_from_hex(std::string_view hex) {
  if (hex.size() != 2 * RELAY_KEY_BYTES) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, RELAY_KEY_BYTES> key;
  for (std::size_t i = 0; i < key.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
}

}  // namespace tervik::transport
