#include "core/pairing/root_certificates.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/util/error.hpp"
#include "core/util/files.hpp"

namespace tervik::pairing {

namespace {

// Adds every certificate of `pem` to `store` (when given); the number found.
std::size_t add_certificates(std::string_view pem, X509_STORE* store) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) throw Error("out of memory");
  std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr),
      [](STACK_OF(X509_INFO) * s) { sk_X509_INFO_pop_free(s, X509_INFO_free); });
  if (!infos) return 0;
  std::size_t n = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (!info->x509) continue;
    if (store) X509_STORE_add_cert(store, info->x509);  // a duplicate is refused harmlessly
    ++n;
  }
  return n;
}

}  // namespace

std::size_t builtin_root_certificate_count() {
  static const std::size_t count = add_certificates(builtin_root_certificates_pem(), nullptr);
  return count;
}

std::size_t trust_mailbox_roots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file && *file) {
    std::string pem = read_file(file);
    std::size_t n = add_certificates(pem, store);
    if (n == 0) fail("no certificates in {}", file);
    return n;
  }
  std::size_t n = add_certificates(builtin_root_certificates_pem(), store);
  if (n == 0) throw Error("no certificates in the built-in set");
  return n;
}

}  // namespace tervik::pairing
