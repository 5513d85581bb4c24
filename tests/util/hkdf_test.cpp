/*
 * Checks HKDF with SHA-256 against published vectors and at its length limits. Each vector runs
 * through extract and expand separately and then through the combined call, so a fault can be
 * placed in one of the two steps.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "core/util/hex.hpp"
#include "core/util/hkdf.hpp"

namespace tervik {
namespace {

// Returns raw bytes, not hex text, with both ends included: 0x00 to 0x0c gives 13 bytes. The int
// counter lets a range end at 0xff without wrapping.
std::string hex_range(int first, int last) {
  std::string s;
  for (int i = first; i <= last; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The SHA-256 test cases of RFC 5869, appendix A.
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    std::string ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {std::string(22, '\x0b'), hex_range(0x00, 0x0c), hex_range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {hex_range(0x00, 0x4f), hex_range(0x60, 0xaf), hex_range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "", 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto prk = hkdf_sha256_extract(c.salt, c.ikm);
    EXPECT_EQ(to_hex(std::span<const std::uint8_t>(prk.bytes)), c.prk);
    EXPECT_EQ(to_hex(hkdf_sha256_expand(prk, c.info, c.length)), c.okm);
    // The combined call has to match the two steps done by hand.
    EXPECT_EQ(to_hex(hkdf_sha256(c.salt, c.ikm, c.info, c.length)), c.okm);
  }
}

TEST(Hkdf, OutputLengths) {
  auto prk = hkdf_sha256_extract("", "secret");
  // A shorter output is a prefix of a longer one; zero bytes is empty.
  std::string long_out = hkdf_sha256_expand(prk, "info", 100);
  // 33 bytes reach one byte into the second 32-byte block, so the prefix rule is tested across a
  // block boundary.
  EXPECT_EQ(hkdf_sha256_expand(prk, "info", 33), long_out.substr(0, 33));
  EXPECT_EQ(hkdf_sha256_expand(prk, "info", 0), "");
  EXPECT_EQ(hkdf_sha256_expand(prk, "info", HKDF_SHA256_MAX_OUTPUT).size(), HKDF_SHA256_MAX_OUTPUT);
  // RFC 5869 numbers blocks with one byte, so output ends at 255 blocks of 32 bytes, and one byte
  // more has to throw.
  EXPECT_THROW(hkdf_sha256_expand(prk, "info", HKDF_SHA256_MAX_OUTPUT + 1), Error);
}

}  // namespace
}  // namespace tervik
