#include "core/util/machine_id.hpp"

#include <sodium.h>

#include "core/util/error.hpp"
#include "core/util/json.hpp"

namespace tervik {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are refused
}

int base32_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

const char HEX[] = "0123456789abcdef";

// The JSON reader's form of a machine id: hex in either case.
MachineId parse_either_case(std::string_view text) {
  if (text.size() != MachineId::HEX_LENGTH) return MachineId::parse(text);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return MachineId::parse(lower);
}

}  // namespace

MachineId MachineId::parse(std::string_view text) {
  std::array<std::uint8_t, SIZE> bytes{};
  if (text.size() == HEX_LENGTH) {
    for (std::size_t i = 0; i < SIZE; ++i) {
      int hi = hex_digit(text[2 * i]);
      int lo = hex_digit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) fail("invalid machine id: not lowercase hex");
      bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return MachineId(bytes);
  }
  if (text.size() == BASE32_LENGTH) {
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t out = 0;
    for (char c : text) {
      int d = base32_digit(c);
      if (d < 0) fail("invalid machine id: not base32");
      acc = (acc << 5) | static_cast<std::uint32_t>(d);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        bytes[out++] = static_cast<std::uint8_t>(acc >> bits);
        acc &= (1u << bits) - 1;
      }
    }
    if (acc != 0) fail("invalid machine id: non-zero trailing bits");
    return MachineId(bytes);
  }
  fail("invalid machine id: expected 64 hex or 52 base32 characters, found {}", text.size());
}

std::string MachineId::to_hex() const {
  std::string out;
  out.reserve(HEX_LENGTH);
  for (std::uint8_t b : bytes_) {
    out += HEX[b >> 4];
    out += HEX[b & 0xF];
  }
  return out;
}

bool MachineId::is_public_key() const noexcept {
  static const int sodium_ready = sodium_init();  // idempotent, thread-safe
  (void)sodium_ready;
  return crypto_core_ed25519_is_valid_point(bytes_.data()) == 1;
}

std::string MachineId::short_id() const { return to_hex().substr(0, 2 * SHORT_BYTES); }

}  // namespace tervik

namespace tervik::json {

void Codec<MachineId>::write(Writer& w, const MachineId& v) { w.string_value(v.to_hex()); }

void Codec<MachineId>::read(Reader& r, MachineId& v) {
  std::string_view text = r.read_string("a string");
  try {
    v = parse_either_case(text);
  } catch (const Error& e) {
    r.fail(e.text());
  }
}

void Codec<MachineId>::debug(std::string& out, const MachineId& v) {
  out += "PublicKey(";
  out += v.to_hex();
  out += ')';
}

MachineId KeyCodec<MachineId>::parse(Reader& r, std::string_view text) {
  try {
    return parse_either_case(text);
  } catch (const Error& e) {
    r.fail(e.text());
  }
}

}  // namespace tervik::json
