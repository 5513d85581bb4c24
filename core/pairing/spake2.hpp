// SPAKE2 over the Ed25519 group, symmetric mode: two sides that know the same
// password agree a 32-byte key over a channel that anyone may read or write.
//
// Each side draws a secret scalar x and sends X = x·B + pw·S (B the standard
// base point, S a fixed blinding element, pw a scalar hashed from the
// password). Given the other side's Y it computes K = x·(Y − pw·S); with
// equal passwords both K are the same point. The key hashes the password, the
// identity, both messages in ascending order and K. Someone in the middle
// gets one guess at the password per exchange, and learns nothing when the
// guess is wrong; the mismatch shows only later, when the keys are used.
//
//     auto alice = Spake2::start("4821-amber-tiger");
//     send(alice.message());                          // 33 bytes
//     Spake2Key key = std::move(alice).finish(received);  // throws Spake2Error
//
// Messages are 33 bytes: the side byte 0x53 ("S", symmetric), then the
// compressed Edwards point. A received point must be a canonical encoding of
// a point of the prime-order subgroup other than the identity.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/util/error.hpp"

namespace tervik::pairing {

// The identity both sides mix into the key.
inline constexpr std::string_view SPAKE2_IDENTITY = "tervik-pair-v1";
// The first byte of every message: symmetric mode.
inline constexpr std::uint8_t SPAKE2_SIDE_SYMMETRIC = 0x53;
// Length of a compressed Ed25519 point and of a scalar.
inline constexpr std::size_t SPAKE2_ELEMENT_LEN = 32;  // bytes
// Length of one message: the side byte and a point.
inline constexpr std::size_t SPAKE2_MESSAGE_LEN = 1 + SPAKE2_ELEMENT_LEN;  // bytes
// Length of the agreed key.
inline constexpr std::size_t SPAKE2_KEY_LEN = 32;  // bytes
// Random bytes reduced into the secret scalar.
inline constexpr std::size_t SPAKE2_SCALAR_SEED_LEN = 64;  // bytes
// HKDF info of the password scalar, and how many bytes it takes.
inline constexpr std::string_view SPAKE2_PASSWORD_INFO = "SPAKE2 pw";
inline constexpr std::size_t SPAKE2_PASSWORD_HASH_LEN = 48;  // bytes

// The blinding element S: the compressed point that the published
// Ed25519 parameter set of SPAKE2 derives from the seed "symmetric".
inline constexpr std::array<std::uint8_t, SPAKE2_ELEMENT_LEN> SPAKE2_ELEMENT_S = {
    0x6f, 0x00, 0xda, 0xe8, 0x7c, 0x1b, 0xe1, 0xa7, 0x3b, 0x59, 0x22, 0xef, 0x43, 0x1c, 0xd8, 0xf5,
    0x78, 0x79, 0x56, 0x9c, 0x22, 0x2d, 0x22, 0xb1, 0xcd, 0x71, 0xe8, 0x54, 0x6a, 0xb8, 0xe6, 0xf1};

using Spake2Message = std::array<std::uint8_t, SPAKE2_MESSAGE_LEN>;
using Spake2Scalar = std::array<std::uint8_t, SPAKE2_ELEMENT_LEN>;

// The agreed key; wiped on destruction.
struct Spake2Key {
  std::array<std::uint8_t, SPAKE2_KEY_LEN> bytes{};
  Spake2Key() = default;
  Spake2Key(const Spake2Key&) = default;
  Spake2Key& operator=(const Spake2Key&) = default;
  ~Spake2Key();
};

// Why a received message was refused. Its Error text is the kind's name.
class Spake2Error : public Error {
 public:
  enum class Kind { WrongLength, BadSide, CorruptMessage };
  explicit Spake2Error(Kind kind);
  Kind kind() const noexcept { return detail<Kind>(); }

 private:
  explicit Spake2Error(const Error& copy) : Error(copy) {}
  [[noreturn]] static void raise_as(const Error& copy) { throw Spake2Error(copy); }
};

// The password scalar: HKDF-SHA256 of the password (no salt, info "SPAKE2
// pw", 48 bytes) read as a big-endian number modulo the group order, written
// little-endian.
Spake2Scalar spake2_password_scalar(std::string_view password);

// One side's state between its message and the other's. Move-only; the
// secrets are wiped when it goes away.
class Spake2 {
 public:
  // Starts with a fresh secret scalar from the system's random source.
  static Spake2 start(std::string_view password);
  // Starts with the secret scalar reduced from `seed` (known-answer tests).
  static Spake2 start_with_seed(std::string_view password, std::span<const std::uint8_t, SPAKE2_SCALAR_SEED_LEN> seed);

  Spake2(Spake2&& other) noexcept;
  Spake2& operator=(Spake2&& other) noexcept;
  Spake2(const Spake2&) = delete;
  Spake2& operator=(const Spake2&) = delete;
  ~Spake2();

  // This side's message, to send to the other side.
  const Spake2Message& message() const noexcept { return message_; }

  // The key, from the other side's message. Throws Spake2Error: WrongLength
  // unless 33 bytes, BadSide unless the first is 0x53, CorruptMessage when the
  // point is not a valid element of the group. Consumes the state.
  Spake2Key finish(std::string_view other) &&;

 private:
  Spake2() = default;
  void wipe() noexcept;

  Spake2Scalar secret_{};    // x
  Spake2Scalar password_{};  // pw
  std::string password_text_;
  Spake2Message message_{};
};

}  // namespace tervik::pairing
