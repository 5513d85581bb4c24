#include "core/util/hash.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "core/util/hex.hpp"

namespace tervik {

std::string sha256_hex(std::string_view bytes) {
  static const int sodium_ready = sodium_init();  // idempotent, thread-safe
  (void)sodium_ready;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return to_hex(std::span<const std::uint8_t>(digest));
}

}  // namespace tervik
