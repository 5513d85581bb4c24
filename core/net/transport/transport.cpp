/*
 * Turns keys, socket addresses and connection endings into the forms the rest of the transport
 * uses, and back. Key creation and extraction go straight to libsodium, and both hex forms share
 * one encoder. Text addresses pass through inet_pton into a 16-byte buffer plus an IPv6 flag,
 * which the predicates and the formatter then read. Text that does not parse ends in one shared
 * failure that quotes it.
 */
#include "core/net/transport/transport.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <charconv>
#include <cstring>

#include "core/util/error_kind.hpp"

namespace tervik::transport {

namespace {
// Writes the high four bits first, so 0xa7 becomes "a7".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

[[noreturn]] void bad_address(std::string_view text) { fail("invalid socket address {}", text); }
}  // namespace

// Extracts the public half already stored in the secret key, with no curve arithmetic.
PublicKey public_key_of(const SecretKey& secret) {
  PublicKey pk;
  crypto_sign_ed25519_sk_to_pk(pk.data(), secret.data());
  return pk;
}

SecretKey secret_key_from_seed(std::span<const std::uint8_t, 32> seed) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) fail("libsodium failed to initialise");
  SecretKey sk;
  PublicKey pk;
  // The separate public key is dropped because the secret key holds a copy of it.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return sk;
}

SecretKey generate_secret_key() {
  if (sodium_init() < 0) fail("libsodium failed to initialise");
  SecretKey sk;
  PublicKey pk;
  crypto_sign_keypair(pk.data(), sk.data());
  return sk;
}

std::string key_hex(const PublicKey& key) { return hex(key); }

std::string short_key(const PublicKey& key) { return hex(std::span(key).first(5)); }

SocketAddress::SocketAddress() noexcept = default;

SocketAddress SocketAddress::from_bytes(std::span<const std::uint8_t> ip, std::uint16_t port) {
  SocketAddress a;
  // The length check must come before the copy, which writes into a 16-byte array.
  if (ip.size() != 4 && ip.size() != 16) fail("invalid IP address length {}", ip.size());
  a.v6_ = ip.size() == 16;
  // An IPv4 address leaves the last 12 bytes zero; the defaulted operator== compares all 16.
  std::memcpy(a.bytes_.data(), ip.data(), ip.size());
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::from_ip(std::string_view ip, std::uint16_t port) {
  std::string text(ip);
  SocketAddress a;
  a.port_ = port;
  if (inet_pton(AF_INET, text.c_str(), a.bytes_.data()) == 1) return a;
  if (inet_pton(AF_INET6, text.c_str(), a.bytes_.data()) == 1) {
    a.v6_ = true;
    return a;
  }
  bad_address(ip);
}

// For "[::1]:5" the closing bracket is at index 4, giving host "::1" and port "5". Without
// brackets the last colon splits the text, and a host that still holds a colon, as in "::1:5", is
// refused as ambiguous.
SocketAddress SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      bad_address(text);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) bad_address(text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) bad_address(text);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "80x" is caught by the end check; 65536 must fail
  // here, before the cast to 16 bits would turn it into 0.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    bad_address(text);
  }
  std::string h(host);
  SocketAddress a;
  a.port_ = static_cast<std::uint16_t>(value);
  // Empty text has already failed for lack of a colon, so front() has a character to read.
  bool bracketed = text.front() == '[';
  if (!bracketed && inet_pton(AF_INET, h.c_str(), a.bytes_.data()) == 1) return a;
  if (bracketed && inet_pton(AF_INET6, h.c_str(), a.bytes_.data()) == 1) {
    a.v6_ = true;
    return a;
  }
  bad_address(text);
}

bool SocketAddress::is_loopback() const noexcept {
  if (!v6_) return bytes_[0] == 127;
  static constexpr std::uint8_t LOOP6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(bytes_.data(), LOOP6, 16) == 0;
}

bool SocketAddress::is_unspecified() const noexcept {
  for (unsigned i = 0; i < (v6_ ? 16u : 4u); ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

// IPv6 gets brackets so that parse can read the result back.
std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf);
  return v6_ ? fmt::format("[{}]:{}", buf, port_) : fmt::format("{}:{}", buf, port_);
}

// A time-out or peer reset shows the reason alone and omits the code; transport codes print in
// hexadecimal, so 10 appears as 0xa.
std::string CloseReason::to_string() const {
  switch (kind) {
    case Kind::local:
      return reason.empty() ? fmt::format("closed locally ({})", code)
                            : fmt::format("closed locally: {} {}", code, reason);
    case Kind::application:
      return reason.empty() ? fmt::format("closed by peer: {}", code)
                            : fmt::format("closed by peer: {} {}", code, reason);
    case Kind::transport:
      return reason.empty() ? fmt::format("connection error 0x{:x}", code)
                            : fmt::format("connection error 0x{:x}: {}", code, reason);
    case Kind::timed_out:
      return reason.empty() ? std::string("timed out") : reason;
    case Kind::peer_reset:
      return reason.empty() ? std::string("reset by peer (it restarted)") : reason;
  }
  return "closed";
}

// Kind and code travel in a shared immutable Detail, and raise_as lets the base error be thrown
// again as a TransportError.
TransportError::TransportError(Kind kind, std::string message, std::uint64_t code)
    : Error(ErrorKind::transport, &raise_as, std::move(message), std::make_shared<const Detail>(Detail{kind, code})) {}

}  // namespace tervik::transport
