// The secure WebSocket to the mailbox: which roots it trusts. The built-in
// set stands in for the system's (a Mac's OpenSSL directory usually holds
// none), and SSL_CERT_FILE names the authority of a private mailbox.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/pairing/rendezvous.hpp"
#include "core/pairing/root_certificates.hpp"
#include "pairing/support.hpp"
#include "tests/support/temp_dir.hpp"

namespace tervik::pairing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// An https server on 127.0.0.1 with a self-signed certificate for that
// address, answering every request 404.
class TlsStandIn {
 public:
  TlsStandIn() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());

    cert_path = dir / "ca.pem";
    FILE* f = std::fopen(cert_path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

  tervik::testing::TempDir tmp{"tervik-tls"};
  fs::path dir = tmp.path(), cert_path;

 private:
  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        std::string reply = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Restores SSL_CERT_FILE when the test ends.
struct CertFileEnv {
  CertFileEnv() {
    if (const char* v = std::getenv("SSL_CERT_FILE")) saved = v;
  }
  ~CertFileEnv() {
    if (saved)
      ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    else
      ::unsetenv("SSL_CERT_FILE");
  }
  std::optional<std::string> saved;
};

std::string open_failure(const std::string& url) {
  Runtime rt(2, 2);
  return testing::failure_text([&] {
    testing::run_to_end(
        rt, [&]() -> boost::asio::awaitable<void> { co_await connect_rendezvous(url, "1234", MailboxSide::Host); });
  });
}

TEST(MailboxRoots, BuiltInSetOrSslCertFile) {
  CertFileEnv env;
  // The usual web PKI set, not a handful.
  EXPECT_GE(builtin_root_certificate_count(), 100u);
  ::unsetenv("SSL_CERT_FILE");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_EQ(trust_mailbox_roots(ctx), builtin_root_certificate_count());
  SSL_CTX_free(ctx);
  ::setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
  ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_THAT(testing::failure_text([&] { trust_mailbox_roots(ctx); }), HasSubstr("reading /nonexistent/roots.pem"));
  SSL_CTX_free(ctx);
}

TEST(MailboxRoots, PrivateMailboxTrustedThroughSslCertFile) {
  CertFileEnv env;
  TlsStandIn server;
  ::unsetenv("SSL_CERT_FILE");
  // Its authority is in no public set.
  EXPECT_THAT(open_failure(server.url()), HasSubstr("certificate verify failed"));
  ::setenv("SSL_CERT_FILE", server.cert_path.c_str(), 1);
  // The TLS handshake passes; the 404 is the stand-in's answer.
  EXPECT_EQ(open_failure(server.url()), "unknown pairing code (is the other machine still showing it?)");
}

}  // namespace
}  // namespace tervik::pairing
