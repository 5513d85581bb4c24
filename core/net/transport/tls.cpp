#include "core/net/transport/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>

// GnuTLS would set itself up as the program loads, which every command of
// the command line would pay for; it is set up at the first TLS identity
// instead (see ensure_tls_library).
extern "C" {
GNUTLS_SKIP_GLOBAL_INIT
}

namespace tervik::transport {

namespace {

// Sets GnuTLS up once, before its first use in this process.
void ensure_tls_library() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] { result = gnutls_global_init(); });
  if (result < 0) fail("setting up TLS: {}", gnutls_strerror(result));
}

// DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410), followed by the
// 32 key bytes.
constexpr std::uint8_t ED25519_SPKI_PREFIX[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

void check(int rv, const char* what) {
  if (rv < 0) fail("{}: {}", what, gnutls_strerror(rv));
}

}  // namespace

TlsIdentity::TlsIdentity(const SecretKey& secret) {
  ensure_tls_library();
  gnutls_certificate_credentials_t cred = nullptr;
  check(gnutls_certificate_allocate_credentials(&cred), "allocating TLS credentials");
  credentials_ = cred;

  std::uint8_t seed[crypto_sign_SEEDBYTES];
  crypto_sign_ed25519_sk_to_seed(seed, secret.data());
  PublicKey pub = public_key_of(secret);
  gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
  gnutls_datum_t k{seed, sizeof seed};

  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pubkey = nullptr;
  gnutls_pcert_st* pcert = nullptr;
  bool pcert_filled = false;
  try {
    check(gnutls_privkey_init(&priv), "creating private key");
    check(gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), "importing Ed25519 key");
    sodium_memzero(seed, sizeof seed);
    check(gnutls_pubkey_init(&pubkey), "creating public key");
    check(gnutls_pubkey_import_ecc_raw(pubkey, GNUTLS_ECC_CURVE_ED25519, &x, nullptr), "importing Ed25519 public key");
    pcert = static_cast<gnutls_pcert_st*>(gnutls_calloc(1, sizeof(gnutls_pcert_st)));
    if (!pcert) fail("out of memory");
    check(gnutls_pcert_import_rawpk(pcert, pubkey, 0), "building raw public key");
    pubkey = nullptr;  // owned by pcert now
    pcert_filled = true;
    check(gnutls_certificate_set_key(cred, nullptr, 0, pcert, 1, priv), "setting TLS key");
    // The credentials own the key and the pcert's contents from here on.
    gnutls_free(pcert);
  } catch (...) {
    sodium_memzero(seed, sizeof seed);
    if (pubkey) gnutls_pubkey_deinit(pubkey);
    if (pcert) {
      if (pcert_filled) gnutls_pcert_deinit(pcert);
      gnutls_free(pcert);
    }
    if (priv) gnutls_privkey_deinit(priv);
    gnutls_certificate_free_credentials(cred);
    credentials_ = nullptr;
    throw;
  }
}

TlsIdentity::~TlsIdentity() {
  if (credentials_) {
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
  }
}

std::optional<PublicKey> key_from_spki(std::span<const std::uint8_t> spki) {
  if (spki.size() != sizeof ED25519_SPKI_PREFIX + 32) return std::nullopt;
  if (!std::equal(std::begin(ED25519_SPKI_PREFIX), std::end(ED25519_SPKI_PREFIX), spki.begin())) {
    return std::nullopt;
  }
  PublicKey key;
  std::memcpy(key.data(), spki.data() + sizeof ED25519_SPKI_PREFIX, 32);
  return key;
}

}  // namespace tervik::transport
