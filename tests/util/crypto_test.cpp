/*
 * Pins hashing, hex coding and signing to published vectors and exact error texts. Published
 * digests and signatures fix the absolute results, while freshly generated keys check that signing
 * and verifying agree with each other. Failures are compared as whole error chains, outermost
 * message first, so both the wording and the number of links matter. The hex checks carry the
 * signing ones, since keys and signatures travel as hex text and a decoder message shows up as the
 * inner link of a signing failure.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "core/util/hash.hpp"
#include "core/util/hex.hpp"
#include "core/util/signing.hpp"

namespace tervik {
namespace {

// Gives an empty vector when `f` throws nothing, so a case that expects a failure then mismatches.
// Exceptions other than Error pass through to the test framework.
template <typename F>
std::vector<std::string> chain_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  return {};
}

TEST(Sha256, StandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The 56-byte message leaves no room for the padding byte and the 8-byte length in one 64-byte
  // block (56 + 9 = 65), so it takes two. The million letters fill exactly 15625 blocks, and the
  // padding gets a block to itself.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters go into the failure text, which keeps the million-letter case
    // readable.
    EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.substr(0, 20);
  }
  // Embedded NUL bytes are part of the input.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(Hex, EncodeDecodeAndDecoderMessages) {
  // The explicit length is needed because the literal starts with a NUL, and without it the string
  // would be empty.
  EXPECT_EQ(to_hex(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
  EXPECT_EQ(decode_hex("00FF10aB"), std::string("\x00\xff\x10\xab", 4));
  EXPECT_EQ(decode_hex(""), "");
  struct Case {
    const char* text;
    const char* message;
  };
  // Positions count from zero and the first bad character is the one named. A control character is
  // shown escaped, so the message stays on one line.
  const Case cases[] = {
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"zz00", "Invalid character 'z' at position 0"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0\n", "Invalid character '\\n' at position 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chain_of([&] { decode_hex(c.text); }), std::vector<std::string>{c.message}) << c.text;
}

TEST(Signing, Rfc8032VectorOne) {
  const std::string seed = decode_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // The seed goes back to hex because the key parser takes text, not raw bytes.
  const SecretKey key = parse_machine_key(to_hex(seed));
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>(key.public_key())),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing is deterministic, so even a signature can be compared with a fixed value.
  const Signature sig = key.sign("");
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>(sig)),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065"
            "224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(Signing, SignedMessageIsTagNulPayload) {
  // The NUL marks where the tag ends. Without it, tag "ab" with payload "c" would give the same
  // bytes as tag "a" with payload "bc".
  EXPECT_EQ(signed_message("t", "p"), std::string("t\0p", 3));
  EXPECT_EQ(signed_message(CIRCLE_ENTRY_DOMAIN, ""), std::string("tervik/circle-entry/v1\0", 23));
  EXPECT_EQ(signed_message("", ""), std::string(1, '\0'));
}

TEST(Signing, RoundTripUnderEveryDomain) {
  const SecretKey key = SecretKey::generate();
  for (std::string_view domain : {CIRCLE_ENTRY_DOMAIN, WORKSHOP_ENTRY_DOMAIN, UPDATE_MANIFEST_DOMAIN,
                                  PAIR_PROOF_HOST_DOMAIN, PAIR_PROOF_GUEST_DOMAIN}) {
    // The payload of 32 NUL bytes would shrink to nothing if it were ever handled as a C string.
    for (std::string payload : {std::string(), std::string("entry"), std::string(32, '\0')}) {
      const std::string sig = sign_statement(key, domain, payload);
      ASSERT_EQ(sig.size(), 128u);
      // Decoding accepts both cases but `to_hex` writes lowercase, so equality after the round
      // trip proves the signature was lowercase.
      EXPECT_EQ(sig, to_hex(decode_hex(sig))) << "lowercase hex";
      EXPECT_NO_THROW(verify_signature(key.public_key(), domain, payload, sig));
      std::string upper = sig;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_NO_THROW(verify_signature(key.public_key(), domain, payload, upper));
    }
  }
}

TEST(Signing, VerificationFailures) {
  const SecretKey key = SecretKey::generate();
  const SecretKey other = SecretKey::generate();
  const std::string sig = sign_statement(key, CIRCLE_ENTRY_DOMAIN, "payload");
  std::string flipped = sig;
  // Swaps one digit for a different valid one, so length and hex form still pass and the signature
  // check itself has to fail.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    PublicKey key;
    std::string_view domain;
    std::string payload;
    std::string signature;
    std::vector<std::string> chain;
  };
  // The first four cases fail before any cryptography. In "bad character" the text is 2 + 124 + 2
  // = 128 long, which puts 'x' at position 126. The empty text is valid hex for zero bytes, so it
  // fails on length instead.
  const Case cases[] = {
      {"127 characters",
       key.public_key(),
       CIRCLE_ENTRY_DOMAIN,
       "payload",
       sig.substr(1),
       {"signature is not hex", "Odd number of digits"}},
      {"bad character",
       key.public_key(),
       CIRCLE_ENTRY_DOMAIN,
       "payload",
       "ab" + sig.substr(0, 124) + "xy",
       {"signature is not hex", "Invalid character 'x' at position 126"}},
      {"130 characters", key.public_key(), CIRCLE_ENTRY_DOMAIN, "payload", sig + "00", {"signature must be 64 bytes"}},
      {"empty", key.public_key(), CIRCLE_ENTRY_DOMAIN, "payload", "", {"signature must be 64 bytes"}},
      {"other domain", key.public_key(), WORKSHOP_ENTRY_DOMAIN, "payload", sig, {"invalid signature"}},
      {"other payload", key.public_key(), CIRCLE_ENTRY_DOMAIN, "payloaD", sig, {"invalid signature"}},
      {"other key", other.public_key(), CIRCLE_ENTRY_DOMAIN, "payload", sig, {"invalid signature"}},
      {"changed signature", key.public_key(), CIRCLE_ENTRY_DOMAIN, "payload", flipped, {"invalid signature"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chain_of([&] { verify_signature(c.key, c.domain, c.payload, c.signature); }), c.chain) << c.what;
  }
}

TEST(Signing, MachineKeyText) {
  const SecretKey key = SecretKey::generate();
  const std::string text = format_machine_key(key);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Surrounding blanks and line ends are accepted, as a key file edited by hand may have them.
  for (const std::string& form : {text, text + "\n", "  " + upper + " \r\n"}) {
    EXPECT_EQ(parse_machine_key(form).public_key(), key.public_key());
  }
  EXPECT_EQ(key.clone().public_key(), key.public_key());

  // 63 digits already fail as hex, while 62 decode to 31 bytes and fail only on length.
  EXPECT_EQ(chain_of([&] { parse_machine_key(text.substr(0, 63)); }),
            (std::vector<std::string>{"machine key is not hex", "Odd number of digits"}));
  EXPECT_EQ(chain_of([&] { parse_machine_key(text.substr(0, 62)); }),
            std::vector<std::string>{"machine key must be 32 bytes"});
  EXPECT_EQ(chain_of([&] { parse_machine_key("q" + text.substr(1)); }),
            (std::vector<std::string>{"machine key is not hex", "Invalid character 'q' at position 0"}));
}

}  // namespace
}  // namespace tervik
