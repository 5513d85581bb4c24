// MachineId text forms and its JSON form.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <map>
#include <unordered_set>

#include "core/util/json.hpp"
#include "core/util/json_error.hpp"
#include "core/util/machine_id.hpp"
#include "core/util/signing.hpp"

namespace tervik {
namespace {

// Sixty-four lower-case digits, two for each of the 32 bytes.
const std::string HEX = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

// RFC 4648 base32 of the same 32 bytes, unpadded.
std::string base32(const std::array<std::uint8_t, 32>& bytes) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // At most 4 bits are waiting when a byte arrives, so 12 bits would do; older bits that are
  // shifted out of the top have already been emitted.
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    // The first byte gives one character and leaves 3 bits; the second makes that 11, which gives
    // two characters and leaves 1.
    while (bits >= 5) {
      bits -= 5;
      out += alphabet[(acc >> bits) & 31];
    }
  }
  // 32 bytes are 256 bits: 51 full groups and 1 bit over. That bit becomes the top bit of a last
  // group, so the 52nd character is `A` or `Q`.
  if (bits > 0) out += alphabet[(acc << (5 - bits)) & 31];
  return out;
}

TEST(JsonMachineId, HexAndBase32) {
  MachineId id = MachineId::parse(HEX);
  EXPECT_EQ(id.to_hex(), HEX);
  EXPECT_EQ(id.short_id(), "3b6a27bcce");
  EXPECT_EQ(fmt::format("{}", id), HEX);
  std::string b32 = base32(id.bytes());
  ASSERT_EQ(b32.size(), 52u);
  EXPECT_EQ(MachineId::parse(b32), id);
  std::string lower = b32;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(MachineId::parse(lower), id);
}

TEST(JsonMachineId, Rejections) {
  std::string upper = HEX;
  upper[0] = 'B';  // 'b' in upper case
  std::string b32 = base32(MachineId::parse(HEX).bytes());
  std::string b32_bits = b32;
  // `B` stands for 00001, which sets one of the four spare low bits.
  b32_bits.back() = 'B';  // the last character's unused bits must be zero
  // Besides the edited forms, the list holds hex of 63 and 65 digits, no text at all, letters
  // outside hex, padding, and a `1`, which the base32 alphabet lacks.
  for (std::string bad : {upper, HEX.substr(1), HEX + "0", std::string(), std::string("zz") + HEX.substr(2), b32 + "=",
                          b32.substr(0, 51) + "1", b32_bits}) {
    EXPECT_THROW(MachineId::parse(bad), Error) << bad;
  }
}

TEST(JsonMachineId, JsonForm) {
  MachineId id = MachineId::parse(HEX);
  EXPECT_EQ(json::to_json_compact(id), "\"" + HEX + "\"");
  EXPECT_EQ(json::from_json<MachineId>("\"" + HEX + "\""), id);
  EXPECT_EQ(json::debug_text(id), "PublicKey(" + HEX + ")");
  try {
    json::from_json<MachineId>("5");
    FAIL();
  } catch (const json::JsonError& e) {
    EXPECT_EQ(e.text(), "invalid type: integer `5`, expected a string at line 1 column 1");
  }
  EXPECT_THROW(json::from_json<MachineId>("\"abc\""), json::JsonError);

  // As a map key the id is written as its hex string, and a key that is no id fails the read.
  std::map<MachineId, std::uint64_t> peers{{id, 1}};
  std::string text = json::to_json_compact(peers);
  EXPECT_EQ(text, "{\"" + HEX + "\":1}");
  EXPECT_EQ(json::from_json<decltype(peers)>(text), peers);
  EXPECT_THROW(json::from_json<decltype(peers)>(R"({"nope":1})"), json::JsonError);
}

// MachineId::parse refuses upper-case hex, as Rejections shows; reading through JSON accepts it,
// for values and for map keys alike.
TEST(JsonMachineId, TheJsonReaderTakesHexInEitherCase) {
  MachineId id = MachineId::parse(HEX);
  std::string upper = HEX;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = HEX;
  mixed[1] = 'B';  // 'b' in upper case
  for (const std::string& text : {upper, mixed}) {
    EXPECT_EQ(json::from_json<MachineId>("\"" + text + "\""), id) << text;
    std::map<MachineId, int> keyed = json::from_json<std::map<MachineId, int>>("{\"" + text + "\":1}");
    EXPECT_EQ(keyed.begin()->first, id);
  }
  // The case that was read is not kept: the id is written in lower case again.
  EXPECT_EQ(json::to_json_compact(json::from_json<MachineId>("\"" + upper + "\"")), "\"" + HEX + "\"");
  // Not hex in any case.
  EXPECT_THROW(json::from_json<MachineId>("\"G" + upper.substr(1) + "\""), json::JsonError);
}

TEST(JsonMachineId, OnlyCurvePointsArePublicKeys) {
  EXPECT_TRUE(MachineId(SecretKey::generate().public_key()).is_public_key());
  std::array<std::uint8_t, 32> ff{};
  ff.fill(0xff);
  EXPECT_FALSE(MachineId(ff).is_public_key());
  EXPECT_FALSE(MachineId().is_public_key());
}

TEST(JsonMachineId, OrderAndHash) {
  MachineId a = MachineId::parse(std::string(63, '0') + "1");
  // The two ids differ only in their last byte, 0x01 against 0x10.
  MachineId b = MachineId::parse(std::string(62, '0') + "10");
  EXPECT_LT(a, b);
  // `a` is listed twice; equal ids must hash alike for the set to drop the repeat.
  std::unordered_set<MachineId> set{a, b, a};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace tervik
