/*
 * Builds Ed25519 keys from seeds, signs and checks domain-tagged statements, and converts keys to
 * and from hex text, all on top of libsodium. New, cloned and parsed keys all pass through
 * from_seed, which derives the key pair. Signing and checking both build their bytes with
 * signed_message, so the two sides cannot drift apart.
 */
#include "core/util/signing.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/util/error.hpp"
#include "core/util/hex.hpp"
#include "core/util/text.hpp"

namespace tervik {

namespace {

// The static runs sodium_init once, even when threads race to the first call. It returns 1 if the
// library was already set up, so only a negative result is a failure.
void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw Error("libsodium could not be initialised");
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

SecretKey SecretKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, SECRET_KEY_LEN> seed{};
  randombytes_buf(seed.data(), seed.size());
  SecretKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey SecretKey::from_seed(std::span<const std::uint8_t, SECRET_KEY_LEN> seed) {
  ensure_sodium();
  SecretKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  crypto_sign_seed_keypair(key.public_.data(), key.expanded_.data(), key.seed_.data());
  return key;
}

// Moving an array copies it, so the source is wiped to leave a single holder of the secret.
SecretKey::SecretKey(SecretKey&& other) noexcept
    : seed_(other.seed_), expanded_(other.expanded_), public_(other.public_) {
  other.wipe();
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this test a self-move would wipe the key.
  if (this != &other) {
    seed_ = other.seed_;
    expanded_ = other.expanded_;
    public_ = other.public_;
    other.wipe();
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(); }

void SecretKey::wipe() noexcept {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(expanded_.data(), expanded_.size());
}

SecretKey SecretKey::clone() const { return from_seed(seed_); }

Signature SecretKey::sign(std::string_view message) const {
  Signature sig{};
  // No ensure_sodium is needed here, since a key can only be made through from_seed, which calls
  // it.
  crypto_sign_detached(sig.data(), nullptr, bytes_of(message), message.size(), expanded_.data());
  return sig;
}

std::string signed_message(std::string_view domain, std::string_view payload) {
  std::string message;
  message.reserve(domain.size() + 1 + payload.size());
  message.append(domain);
  // Without the zero byte, domain "ab" with payload "c" and domain "a" with payload "bc" would
  // both sign as "abc".
  message.push_back('\0');
  message.append(payload);
  return message;
}

std::string sign_statement(const SecretKey& key, std::string_view domain, std::string_view payload) {
  const Signature sig = key.sign(signed_message(domain, payload));
  return to_hex(std::span<const std::uint8_t>(sig));
}

void verify_signature(const PublicKey& public_key, std::string_view domain, std::string_view payload,
                      std::string_view signature_text) {
  const std::string sig = with_context("signature is not hex", [&] { return decode_hex(signature_text); });
  // The libsodium call takes no signature length and reads 64 bytes, so a shorter string must be
  // stopped here.
  if (sig.size() != SIGNATURE_LEN) throw Error("signature must be 64 bytes");
  ensure_sodium();
  const std::string message = signed_message(domain, payload);
  if (crypto_sign_verify_detached(bytes_of(sig), bytes_of(message), message.size(), public_key.data()) != 0) {
    throw Error("invalid signature");
  }
}

std::string format_machine_key(const SecretKey& key) { return to_hex(std::span<const std::uint8_t>(key.seed())); }

SecretKey parse_machine_key(std::string_view text) {
  std::string raw = with_context("machine key is not hex", [&] { return decode_hex(trim_whitespace(text)); });
  if (raw.size() != SECRET_KEY_LEN) {
    // Bytes of the wrong length may still be part of a secret, so they are wiped before the throw.
    sodium_memzero(raw.data(), raw.size());
    throw Error("machine key must be 32 bytes");
  }
  std::array<std::uint8_t, SECRET_KEY_LEN> seed{};
  std::copy(raw.begin(), raw.end(), seed.begin());
  sodium_memzero(raw.data(), raw.size());
  SecretKey key = SecretKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

}  // namespace tervik
