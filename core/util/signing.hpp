// Ed25519 keys and signed statements.
//
// A signed statement is a payload signed under a domain tag that names what
// kind of statement it is, so a signature made for one purpose never
// verifies for another. The signed bytes are the tag, one 0x00 byte and the
// payload (`signed_message`); signatures travel as 128 hex characters.
//
//     SecretKey key = SecretKey::generate();
//     std::string sig = sign_statement(key, CIRCLE_ENTRY_DOMAIN, entry_bytes);
//     verify_signature(key.public_key(), CIRCLE_ENTRY_DOMAIN, entry_bytes, sig);  // throws on failure
//
// A machine's secret key is the 32-byte Ed25519 seed; machine.key stores it
// as 64 lowercase hex characters (`format_machine_key`/`parse_machine_key`),
// and the matching public key is the machine id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tervik {

// Domain tags of the signed statements of the system.
inline constexpr std::string_view CIRCLE_ENTRY_DOMAIN = "tervik/circle-entry/v1";
inline constexpr std::string_view WORKSHOP_ENTRY_DOMAIN = "tervik/workshop-entry/v1";
inline constexpr std::string_view UPDATE_MANIFEST_DOMAIN = "tervik/update-manifest/1";
inline constexpr std::string_view PAIR_PROOF_HOST_DOMAIN = "tervik/pair-proof/host/v1";
inline constexpr std::string_view PAIR_PROOF_GUEST_DOMAIN = "tervik/pair-proof/guest/v1";

inline constexpr std::size_t PUBLIC_KEY_LEN = 32;  // bytes
inline constexpr std::size_t SECRET_KEY_LEN = 32;  // bytes (the seed)
inline constexpr std::size_t SIGNATURE_LEN = 64;   // bytes

// An Ed25519 public key (a machine id, or a trusted update key).
using PublicKey = std::array<std::uint8_t, PUBLIC_KEY_LEN>;

// An Ed25519 signature.
using Signature = std::array<std::uint8_t, SIGNATURE_LEN>;

// An Ed25519 secret key. Its bytes are wiped when the object goes away;
// copies are explicit (`clone`) so that secrets are not duplicated by
// accident.
class SecretKey {
 public:
  // A fresh key from the system's cryptographic random generator.
  static SecretKey generate();

  // The key with these 32 seed bytes.
  static SecretKey from_seed(std::span<const std::uint8_t, SECRET_KEY_LEN> seed);

  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();

  // An independent copy of the key.
  SecretKey clone() const;

  // The 32 seed bytes (what machine.key stores).
  std::span<const std::uint8_t, SECRET_KEY_LEN> seed() const noexcept { return seed_; }

  // The matching public key.
  const PublicKey& public_key() const noexcept { return public_; }

  // The Ed25519 signature of `message` (RFC 8032).
  Signature sign(std::string_view message) const;

 private:
  SecretKey() = default;
  void wipe() noexcept;

  std::array<std::uint8_t, SECRET_KEY_LEN> seed_{};
  std::array<std::uint8_t, 64> expanded_{};  // libsodium's seed||public form
  PublicKey public_{};
};

// The bytes that are signed for a statement: `domain`, one 0x00 byte,
// `payload`; nothing else.
std::string signed_message(std::string_view domain, std::string_view payload);

// The signature of `payload` under `domain` as 128 lowercase hex characters.
std::string sign_statement(const SecretKey& key, std::string_view domain, std::string_view payload);

// Checks `signature_text` (128 hex characters, either case) as the signature
// of `payload` under `domain` by `public_key`. Throws "signature is not hex"
// (caused by the hex decoder's message), "signature must be 64 bytes" or
// "invalid signature".
void verify_signature(const PublicKey& public_key, std::string_view domain, std::string_view payload,
                      std::string_view signature_text);

// The machine.key text of `key`: 64 lowercase hex characters, no line break.
std::string format_machine_key(const SecretKey& key);

// Reads machine.key text: white space around it is ignored and upper-case
// digits are accepted. Throws "machine key is not hex" (caused by the hex
// decoder's message) or "machine key must be 32 bytes".
SecretKey parse_machine_key(std::string_view text);

}  // namespace tervik
