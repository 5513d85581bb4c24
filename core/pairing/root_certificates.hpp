// The root certificates that the mailbox client's secure WebSocket trusts.
//
// A set of web PKI roots is built into the program, taken from the build
// machine's certificate bundle (cmake/BuildConfig.cmake), so that pairing
// over https works where OpenSSL's own directories hold no roots, as on a
// Mac, whose roots live in the keychain. SSL_CERT_FILE, when set and not
// empty, names a PEM file whose certificates are trusted instead (a private
// mailbox with its own authority).
//
//     std::size_t n = trust_mailbox_roots(ctx.native_handle());   // roots added
#pragma once

#include <cstddef>
#include <string_view>

#include <openssl/ssl.h>

namespace tervik::pairing {

// The built-in set as PEM text.
std::string_view builtin_root_certificates_pem();

// The number of certificates in the built-in set.
std::size_t builtin_root_certificate_count();

// Adds the trusted roots to the certificate store of `ctx`: those of
// SSL_CERT_FILE when it is set and not empty, else the built-in set. The
// number added. Throws "reading {}" over the file's failure, or "no
// certificates in {}" ("no certificates in the built-in set").
std::size_t trust_mailbox_roots(SSL_CTX* ctx);

}  // namespace tervik::pairing
