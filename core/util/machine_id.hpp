// MachineId: a machine's 32-byte Ed25519 public key, which is also its address
// on the peer network.
//
// Its text form is 64 lowercase hex characters, used in every JSON key and
// value and in messages; a machine without a known name is shown by its short
// form, the first 5 bytes as 10 hex characters. Parsing also takes the
// 52-character unpadded base32 form (RFC 4648 alphabet, either case). The
// JSON reader also takes the hex form in upper case (a file written by hand
// or by another tool), and writes lowercase again.
//
//     MachineId id = MachineId::parse("3b6a27bc...");   // throws Error
//     id.to_hex();      // "3b6a27bc..." (64 characters)
//     id.short_id();    // "3b6a27bcce"
//     std::map<MachineId, EndpointAddr> peers;          // JSON object keyed by hex
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/util/json_fwd.hpp"

#include "core/util/compare.hpp"

namespace tervik {

class MachineId {
 public:
  static constexpr std::size_t SIZE = 32;           // bytes
  static constexpr std::size_t HEX_LENGTH = 64;     // characters
  static constexpr std::size_t BASE32_LENGTH = 52;  // characters, unpadded
  static constexpr std::size_t SHORT_BYTES = 5;     // bytes in short_id()

  // The all-zero key (a placeholder; no machine has it).
  MachineId() = default;
  explicit MachineId(const std::array<std::uint8_t, SIZE>& bytes) : bytes_(bytes) {}

  // Parses 64 lowercase hex characters or 52 base32 characters; any other
  // text fails with an Error saying why.
  static MachineId parse(std::string_view text);

  const std::array<std::uint8_t, SIZE>& bytes() const noexcept { return bytes_; }

  // Whether the bytes are an Ed25519 public key: a valid point of the curve
  // in its canonical encoding, not of small order.
  bool is_public_key() const noexcept;

  // 64 lowercase hex characters.
  std::string to_hex() const;
  // The first 5 bytes as 10 lowercase hex characters.
  std::string short_id() const;

  friend std::strong_ordering operator<=>(const MachineId& a, const MachineId& b) noexcept {
    return compare_bytes(a.bytes_, b.bytes_);
  }
  friend bool operator==(const MachineId&, const MachineId&) = default;

 private:
  std::array<std::uint8_t, SIZE> bytes_{};
};

}  // namespace tervik

template <>
struct std::hash<tervik::MachineId> {
  std::size_t operator()(const tervik::MachineId& id) const noexcept {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof h; ++i) h = (h << 8) | id.bytes()[i];
    return h;
  }
};

// Formats as the 64-hex text form.
template <>
struct fmt::formatter<tervik::MachineId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tervik::MachineId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_hex(), ctx);
  }
};

namespace tervik::json {

// JSON: the hex text; read from a string in either parsed form. Debug text:
// the key type's name with the hex in parentheses.
template <>
struct Codec<MachineId> {
  static void write(Writer& w, const MachineId& v);
  static void read(Reader& r, MachineId& v);
  static void debug(std::string& out, const MachineId& v);
};

// As a map key (peers.json): the hex text; a key that does not parse fails.
template <>
struct KeyCodec<MachineId> {
  static std::string text(const MachineId& k) { return k.to_hex(); }
  static MachineId parse(Reader& r, std::string_view text);
};

}  // namespace tervik::json
