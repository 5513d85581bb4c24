/*
 * Turns relay control messages into length-prefixed JSON frames and back, and keys and tokens into
 * hex and back. Encoding writes the length prefix, but decoding expects the body alone, so the
 * reader of the stream has to strip the prefix first. Both hex parsers share one template that
 * differs only in the byte count.
 */
#include "core/net/transport/relay_protocol.hpp"

#include <string_view>

#include "core/util/json.hpp"

namespace tervik::transport {

std::string encode_relay_frame(const RelayMessage& message) {
  std::string body = json::to_json_compact(message);
  std::string out;
  out.reserve(4 + body.size());
  auto n = static_cast<std::uint32_t>(body.size());
  // Each cast keeps the low eight bits, so a 300-byte body gives 00 00 01 2C.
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

namespace {
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> bytes_from_hex(std::string_view hex) {
  // This exact length check keeps the indexing below in bounds; empty text fails here too.
  if (hex.size() != 2 * N) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Left uninitialized: it is returned only after the loop has set each byte.
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example "3b" gives 3 * 16 + 11 = 59.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}
}  // namespace

std::optional<std::array<std::uint8_t, RELAY_KEY_BYTES>> relay_key_from_hex(std::string_view hex) {
  return bytes_from_hex<RELAY_KEY_BYTES>(hex);
}

std::string relay_token_hex(const RelayToken& token) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * token.size());
  // The unsigned byte type keeps both digit indexes within 0 to 15.
  for (std::uint8_t b : token) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

std::optional<RelayToken> relay_token_from_hex(std::string_view hex) { return bytes_from_hex<RELAY_TOKEN_BYTES>(hex); }

}  // namespace tervik::transport
