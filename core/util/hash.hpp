// SHA-256 content names.
//
// Circle entries, workshop files and manifests are named by the SHA-256
// digest of their bytes, written as 64 lowercase hex characters:
//
//     sha256_hex("")  // "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tervik {

// Length of a digest text: 32 bytes, two hex characters each.
inline constexpr std::size_t SHA256_HEX_LEN = 64;

// The SHA-256 digest (FIPS 180-4) of `bytes` as lowercase hex. Never fails.
std::string sha256_hex(std::string_view bytes);

}  // namespace tervik
