#include "core/util/hex.hpp"

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace tervik {

namespace {

constexpr char DIGITS[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character at `pos` written as a quoted character literal: 'g', '\n',
// '\'', 'é'.
std::string quoted_char(std::string_view text, std::size_t pos) {
  const char32_t cp = decode_utf8(text, pos);
  switch (cp) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\0':
      return "'\\0'";
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) return fmt::format("'\\u{{{:x}}}'", static_cast<unsigned>(cp));
  std::string out = "'";
  append_utf8(out, cp);
  out += '\'';
  return out;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0x0F];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) throw Error("Odd number of digits");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    if (hi < 0) fail("Invalid character {} at position {}", quoted_char(text, i), i);
    const int lo = nibble(text[i + 1]);
    if (lo < 0) fail("Invalid character {} at position {}", quoted_char(text, i + 1), i + 1);
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace tervik
