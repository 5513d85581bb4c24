#include <array>
#include <string>

#include <gtest/gtest.h>

#include "core/pairing/exchange.hpp"
#include "core/pairing/spake2.hpp"
#include "core/util/hex.hpp"

namespace tervik::pairing {
namespace {

using Seed = std::array<std::uint8_t, SPAKE2_SCALAR_SEED_LEN>;

Seed seed_from(std::uint8_t first) {
  Seed s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i);
  return s;
}

std::string bytes(const Spake2Message& m) { return {reinterpret_cast<const char*>(m.data()), m.size()}; }
std::string hex(std::span<const std::uint8_t> b) { return to_hex(b); }

Spake2Error::Kind refusal(std::string_view message) {
  auto side = Spake2::start("4821-amber-tiger");
  try {
    std::move(side).finish(message);
  } catch (const Spake2Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "accepted " << to_hex(message);
  return Spake2Error::Kind::CorruptMessage;
}

// A fixed exchange: password "4821-amber-tiger", the secret scalars from the
// seeds 00..3f and 40..7f. The values were computed once with an independent
// reference of the group arithmetic and are kept here.
TEST(Spake2, KnownAnswer) {
  const std::string pw = "4821-amber-tiger";
  EXPECT_EQ(hex(spake2_password_scalar(pw)), "f65470bd890199cef8ab02ec06ceb26f2fed8b3c6a081486c1fd57678edb610b");
  auto a = Spake2::start_with_seed(pw, seed_from(0x00));
  auto b = Spake2::start_with_seed(pw, seed_from(0x40));
  EXPECT_EQ(hex(a.message()), "5331e7c914e6014c467644c765faa5e89943df097fb1aba00c33f64e2b3e6b68a5");
  EXPECT_EQ(hex(b.message()), "535cd8b49b9e4f2924e0bec189120d57c39994929d7ec3629d98752e2354d99c68");
  std::string ma = bytes(a.message()), mb = bytes(b.message());
  Spake2Key ka = std::move(a).finish(mb);
  Spake2Key kb = std::move(b).finish(ma);
  EXPECT_EQ(hex(ka.bytes), "c7ec7a0528bf3403a8bf78165076cbf242db01c07810ddea92334c1f64354073");
  EXPECT_EQ(ka.bytes, kb.bytes);

  PairingKeys host = derive_pairing_keys(ka, PairingRole::Host);
  EXPECT_EQ(hex(host.send_key), "9754f52e29ff345305b45df173a1591ed3f214f58f7af3e7fb9151fef4b17881");
  EXPECT_EQ(hex(host.receive_key), "cc45cc3e6196cce17d3afb985269acb1dc74eaee8ebd6aed5d5427c8d7618c19");
  EXPECT_EQ(hex(host.transcript), "297e8afa0060f277e1300132434234bb045fea01df8700ccd2ca93695c5748c4");
}

TEST(Spake2, WrongPasswordGivesAnUnrelatedKey) {
  auto a = Spake2::start_with_seed("4821-amber-tiger", seed_from(0x00));
  auto b = Spake2::start_with_seed("4821-amber-tigers", seed_from(0x40));
  std::string ma = bytes(a.message()), mb = bytes(b.message());
  Spake2Key ka = std::move(a).finish(mb);
  Spake2Key kb = std::move(b).finish(ma);
  EXPECT_EQ(hex(ka.bytes), "12ad3c50fc6896855dddd3853a0498a904ad399c146324c37adca60a4f14e617");
  EXPECT_NE(ka.bytes, kb.bytes);
}

TEST(Spake2, FreshStatesAgreeOnlyOnEqualPasswords) {
  for (bool equal : {true, false}) {
    auto a = Spake2::start("1234-lava-kiwi");
    auto b = Spake2::start(equal ? "1234-lava-kiwi" : "1234-lava-lime");
    EXPECT_NE(a.message(), b.message());
    std::string ma = bytes(a.message()), mb = bytes(b.message());
    auto ka = std::move(a).finish(mb);
    auto kb = std::move(b).finish(ma);
    EXPECT_EQ(ka.bytes == kb.bytes, equal);
  }
}

TEST(Spake2, RefusesMalformedMessages) {
  using Kind = Spake2Error::Kind;
  std::string good = bytes(Spake2::start("x").message());
  auto with_point = [](const char* point_hex) { return "\x53" + decode_hex(point_hex); };
  struct Case {
    const char* what;
    std::string message;
    Kind kind;
  };
  const Case cases[] = {
      {"32 bytes", good.substr(0, 32), Kind::WrongLength},
      {"34 bytes", good + "x", Kind::WrongLength},
      {"empty", "", Kind::WrongLength},
      {"side byte A", "\x41" + good.substr(1), Kind::BadSide},
      {"not on the curve (y = 2)", with_point("0200000000000000000000000000000000000000000000000000000000000000"),
       Kind::CorruptMessage},
      {"identity", with_point("0100000000000000000000000000000000000000000000000000000000000000"),
       Kind::CorruptMessage},
      {"point of order 2", with_point("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       Kind::CorruptMessage},
      {"identity, not canonical", with_point("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       Kind::CorruptMessage},
      {"outside the prime-order subgroup (B plus a point of order 2)",
       with_point("9599999999999999999999999999999999999999999999999999999999999999"), Kind::CorruptMessage},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.message), c.kind) << c.what;
}

// A message made of the blinding alone (pw·S, no secret scalar) leaves the
// identity after unblinding; it is refused rather than keyed.
TEST(Spake2, RefusesTheBlindingAlone) {
  EXPECT_EQ(refusal("\x53" + decode_hex("c2e91f18267b2ccdbe5e067d4389c5dc1da9e1b42ee76377f06a25808496eeff")),
            Spake2Error::Kind::CorruptMessage);
}

TEST(Spake2, ErrorTextsNameTheKind) {
  auto side = Spake2::start("x");
  try {
    finish_key_exchange(std::move(side), "short", PairingRole::Host);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "pake failed: WrongLength");
  }
  side = Spake2::start("x");
  try {
    finish_key_exchange(std::move(side), std::string(33, 'A'), PairingRole::Guest);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "pake failed: BadSide");
  }
}

}  // namespace
}  // namespace tervik::pairing
