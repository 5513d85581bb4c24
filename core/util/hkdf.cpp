#include "core/util/hkdf.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/util/error.hpp"

namespace tervik {

namespace {

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

HkdfPrk::~HkdfPrk() { sodium_memzero(bytes.data(), bytes.size()); }

HkdfPrk hkdf_sha256_extract(std::string_view salt, std::string_view ikm) {
  if (sodium_init() < 0) throw Error("libsodium could not be initialised");
  HkdfPrk prk;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, bytes_of(salt), salt.size());
  crypto_auth_hmacsha256_update(&st, bytes_of(ikm), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk.bytes.data());
  sodium_memzero(&st, sizeof st);
  return prk;
}

std::string hkdf_sha256_expand(const HkdfPrk& prk, std::string_view info, std::size_t length) {
  if (length > HKDF_SHA256_MAX_OUTPUT) throw Error("HKDF output too long");
  std::string out;
  out.reserve(length);
  std::array<unsigned char, HKDF_SHA256_HASH_LEN> block{};
  std::size_t block_len = 0;
  for (unsigned counter = 1; out.size() < length; ++counter) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.bytes.data(), prk.bytes.size());
    crypto_auth_hmacsha256_update(&st, block.data(), block_len);
    crypto_auth_hmacsha256_update(&st, bytes_of(info), info.size());
    unsigned char c = static_cast<unsigned char>(counter);
    crypto_auth_hmacsha256_update(&st, &c, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    sodium_memzero(&st, sizeof st);
    block_len = block.size();
    std::size_t take = std::min(block.size(), length - out.size());
    out.append(reinterpret_cast<const char*>(block.data()), take);
  }
  sodium_memzero(block.data(), block.size());
  return out;
}

std::string hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info, std::size_t length) {
  return hkdf_sha256_expand(hkdf_sha256_extract(salt, ikm), info, length);
}

}  // namespace tervik
