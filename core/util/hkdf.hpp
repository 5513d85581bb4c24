// HKDF-SHA256 (RFC 5869): derives keys of any length from a secret.
//
// Extract turns the input key material and a salt into a pseudorandom key;
// expand stretches that key into output bytes bound to an `info` text.
// Both steps run on HMAC-SHA256.
//
//     std::string key = hkdf_sha256("", shared_secret, "my-app v1 key", 32);
//
//     auto prk = hkdf_sha256_extract(salt, ikm);
//     std::string a = hkdf_sha256_expand(prk, "a", 32);
//     std::string b = hkdf_sha256_expand(prk, "b", 32);
//
// Byte strings are std::string. The intermediate key is wiped when its
// object goes away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tervik {

// Length of the hash's output and of the pseudorandom key.
inline constexpr std::size_t HKDF_SHA256_HASH_LEN = 32;  // bytes
// Most output bytes one expansion gives.
inline constexpr std::size_t HKDF_SHA256_MAX_OUTPUT = 255 * HKDF_SHA256_HASH_LEN;  // bytes

// The pseudorandom key of the extract step; wiped on destruction.
class HkdfPrk {
 public:
  HkdfPrk() = default;
  ~HkdfPrk();
  HkdfPrk(const HkdfPrk&) = default;
  HkdfPrk& operator=(const HkdfPrk&) = default;

  std::array<std::uint8_t, HKDF_SHA256_HASH_LEN> bytes{};
};

// The extract step: HMAC-SHA256 keyed with `salt` over `ikm`. An empty salt
// stands for 32 zero bytes (the same key to HMAC).
HkdfPrk hkdf_sha256_extract(std::string_view salt, std::string_view ikm);

// The expand step: `length` bytes from `prk` and `info`. Throws Error
// "HKDF output too long" beyond HKDF_SHA256_MAX_OUTPUT.
std::string hkdf_sha256_expand(const HkdfPrk& prk, std::string_view info, std::size_t length);

// Extract, then expand.
std::string hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info, std::size_t length);

}  // namespace tervik
