// TLS identity of an endpoint: its Ed25519 key as a GnuTLS raw public key.
//
// One `TlsIdentity` per endpoint holds the GnuTLS certificate credentials
// that every connection's session uses; the peer's key arrives as a
// SubjectPublicKeyInfo, which `key_from_spki` turns back into the 32 bytes.
//
//     TlsIdentity id(secret_key);
//     config.credentials = id.credentials();
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/net/transport/transport.hpp"

namespace tervik::transport {

class TlsIdentity {
 public:
  // Builds the credentials from the 64-byte secret key; throws Error.
  explicit TlsIdentity(const SecretKey& secret);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // The gnutls_certificate_credentials_t, untyped.
  void* credentials() const noexcept { return credentials_; }

 private:
  void* credentials_ = nullptr;
};

// The Ed25519 key in a DER SubjectPublicKeyInfo; nothing for any other key.
std::optional<PublicKey> key_from_spki(std::span<const std::uint8_t> spki);

}  // namespace tervik::transport
