#include "core/pairing/exchange.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include "core/util/hex.hpp"
#include "core/util/hkdf.hpp"

namespace tervik::pairing {

namespace {

using Nonce = std::array<unsigned char, PAIRING_NONCE_LEN>;

// Four zero bytes, then the counter big-endian.
Nonce nonce_for(std::uint64_t counter) {
  Nonce n{};
  for (int i = 0; i < 8; ++i) n[PAIRING_NONCE_LEN - 1 - i] = static_cast<unsigned char>(counter >> (8 * i));
  return n;
}

void copy_into(std::array<std::uint8_t, PAIRING_KEY_LEN>& out, std::string& bytes) {
  std::copy(bytes.begin(), bytes.end(), out.begin());
  sodium_memzero(bytes.data(), bytes.size());
}

std::string_view domain_of(PairingRole role) {
  return role == PairingRole::Host ? PAIR_PROOF_HOST_DOMAIN : PAIR_PROOF_GUEST_DOMAIN;
}

std::string_view transcript_bytes(const PairingKeys& keys) {
  return {reinterpret_cast<const char*>(keys.transcript.data()), keys.transcript.size()};
}

constexpr std::uint64_t COUNTER_LIMIT = std::numeric_limits<std::uint64_t>::max();

}  // namespace

PairingKeys::PairingKeys(PairingKeys&& other) noexcept
    : send_key(other.send_key),
      receive_key(other.receive_key),
      transcript(other.transcript),
      send_counter(other.send_counter),
      receive_counter(other.receive_counter) {
  other.wipe();
}

PairingKeys& PairingKeys::operator=(PairingKeys&& other) noexcept {
  if (this != &other) {
    send_key = other.send_key;
    receive_key = other.receive_key;
    transcript = other.transcript;
    send_counter = other.send_counter;
    receive_counter = other.receive_counter;
    other.wipe();
  }
  return *this;
}

PairingKeys::~PairingKeys() { wipe(); }

void PairingKeys::wipe() noexcept {
  sodium_memzero(send_key.data(), send_key.size());
  sodium_memzero(receive_key.data(), receive_key.size());
}

std::string expect_pake(const WireMessage& message) {
  const auto* pake = std::get_if<WirePake>(&message);
  if (!pake) fail("unexpected message during key exchange: {}", debug_wire_message(message));
  return with_context("bad pake message", [&] { return decode_hex(pake->body); });
}

PairingKeys derive_pairing_keys(const Spake2Key& key, PairingRole role) {
  std::string_view ikm(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  HkdfPrk prk = hkdf_sha256_extract("", ikm);
  std::string h2g = hkdf_sha256_expand(prk, HOST_TO_GUEST_INFO, PAIRING_KEY_LEN);
  std::string g2h = hkdf_sha256_expand(prk, GUEST_TO_HOST_INFO, PAIRING_KEY_LEN);
  std::string transcript = hkdf_sha256_expand(prk, TRANSCRIPT_INFO, PAIRING_TRANSCRIPT_LEN);
  PairingKeys keys;
  if (role == PairingRole::Host) {
    copy_into(keys.send_key, h2g);
    copy_into(keys.receive_key, g2h);
  } else {
    copy_into(keys.send_key, g2h);
    copy_into(keys.receive_key, h2g);
  }
  std::copy(transcript.begin(), transcript.end(), keys.transcript.begin());
  return keys;
}

PairingKeys finish_key_exchange(Spake2&& state, std::string_view other_message, PairingRole role) {
  try {
    Spake2Key key = std::move(state).finish(other_message);
    return derive_pairing_keys(key, role);
  } catch (const Spake2Error& e) {
    fail("pake failed: {}", e.message());
  }
}

std::string seal_message(PairingKeys& keys, std::string_view plaintext) {
  if (sodium_init() < 0) throw Error("libsodium could not be initialised");
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) throw Error("encryption failed");
  if (keys.send_counter == COUNTER_LIMIT) throw Error("nonce exhausted");
  Nonce nonce = nonce_for(keys.send_counter);
  ++keys.send_counter;
  std::string out(plaintext.size() + PAIRING_TAG_LEN, '\0');
  unsigned long long written = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data()), &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
      plaintext.size(), nullptr, 0, nullptr, nonce.data(), keys.send_key.data());
  if (rc != 0) throw Error("encryption failed");
  out.resize(written);
  return out;
}

std::string open_sealed(PairingKeys& keys, std::string_view sealed) {
  if (sodium_init() < 0) throw Error("libsodium could not be initialised");
  if (keys.receive_counter == COUNTER_LIMIT) throw Error("nonce exhausted");
  if (sealed.size() < PAIRING_TAG_LEN) throw Error("could not decrypt: the pairing code does not match");
  Nonce nonce = nonce_for(keys.receive_counter);
  std::string out(sealed.size() - PAIRING_TAG_LEN, '\0');
  unsigned long long written = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &written, nullptr,
                                                     reinterpret_cast<const unsigned char*>(sealed.data()),
                                                     sealed.size(), nullptr, 0, nonce.data(), keys.receive_key.data());
  if (rc != 0) throw Error("could not decrypt: the pairing code does not match");
  ++keys.receive_counter;
  out.resize(written);
  return out;
}

std::string pairing_proof(const SecretKey& machine_key, PairingRole role, const PairingKeys& keys) {
  return sign_statement(machine_key, domain_of(role), transcript_bytes(keys));
}

void verify_pairing_proof(const MachineId& signer, PairingRole signer_role, const PairingKeys& keys,
                          std::string_view proof) {
  verify_signature(signer.bytes(), domain_of(signer_role), transcript_bytes(keys), proof);
}

std::string open_wire_message(PairingKeys& keys, const WireMessage& message) {
  const auto* sealed = std::get_if<WireSealed>(&message);
  if (!sealed) fail("unexpected message: {}", debug_wire_message(message));
  std::string bytes = with_context("bad sealed message", [&] { return decode_hex(sealed->body); });
  return open_sealed(keys, bytes);
}

WireMessage seal_wire_message(PairingKeys& keys, std::string_view plaintext) {
  return WireSealed{to_hex(seal_message(keys, plaintext))};
}

}  // namespace tervik::pairing
