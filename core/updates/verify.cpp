/*
 * Decides whether a signed update feed may be used and whether a release is newer than the running
 * one. verify_manifest decodes the feed's key, looks it up among the given keys and checks the
 * signature over the raw payload; only then does it parse that payload and check product, version
 * and artifacts. URLs pass through split_url, which normalises host, port and target, and
 * parse_http_url then applies the scheme and loopback rule to the result. Failures leave as
 * exceptions, and no state is kept between calls.
 */
#include "core/updates/verify.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "build_config.hpp"
#include "core/util/error.hpp"
#include "core/util/hex.hpp"
#include "core/util/json.hpp"
#include "core/util/text.hpp"

namespace tervik::updates {

namespace {

constexpr std::string_view NUMBER_NAMES[] = {"major", "minor", "patch"};

// An unsigned 64-bit decimal number, one leading "+" allowed; throws the
// reason it is not one.
std::uint64_t parse_u64(std::string_view text) {
  // Only one sign is dropped: "+" alone ends as the empty case below, and "++1" fails on its
  // second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) throw Error("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw Error("invalid digit found in string");
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 passes and gives the 64-bit maximum, while digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      throw Error("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A host name may not hold these (nor control characters or white space).
bool is_forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' || c == '\\' || c == '[' ||
         c == ']' || c == '@' || c == '/' || c == '?' || c == '#';
}

// The path and query of a request target as they may stand in a request
// line: a line break or tab is refused, and white space, control
// characters, bytes above ASCII and the characters that a URL never holds
// raw are percent-encoded (escapes already there stay as they are).
std::string encode_target(std::string_view tail) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(tail.size());
  for (char ch : tail) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n' || c == '\t') throw Error("line break or tab in the path");
    // '%' counts as raw, so "%20" is not escaped twice. A backslash does too; split_url turns it
    // into a slash afterwards.
    bool raw = c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '`' && c != '{' && c != '}';
    if (raw) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xf]);
    }
  }
  return out;
}

struct SplitUrl {
  std::string scheme;  // lowercase
  UpdateUrl url;       // for http and https
};

// Parses `text` as an absolute URL; throws the reason it is none.
SplitUrl split_url(std::string_view text) {
  std::string_view rest = trim_whitespace(text);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest.front()) ||
      !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    throw Error("relative URL without a base");
  }
  SplitUrl out;
  out.scheme = to_lowercase(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  // Other schemes return with the default url, so that parse_http_url can name the scheme in its
  // refusal.
  if (out.scheme != "http" && out.scheme != "https") return out;

  out.url.tls = out.scheme == "https";
  out.url.port = out.url.tls ? 443 : 80;
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // User information is dropped up to the last '@', before the port is looked for; otherwise the
  // colon in "user:pw@host" would be taken for the port separator.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view port_text;
  bool has_port = false;
  // A bracketed address needs its own branch because it contains colons itself, so the port may
  // only be sought after the ']'.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw Error("invalid IPv6 address");
    std::string literal(authority.substr(1, close - 1));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, literal.c_str(), &addr) != 1) throw Error("invalid IPv6 address");
    char canonical[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &addr, canonical, sizeof canonical);
    // Writing the parsed address back gives one spelling per address: "[0:0:0:0:0:0:0:1]" becomes
    // "::1", which the loopback comparison in parse_http_url relies on.
    out.url.host = canonical;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw Error("invalid IPv6 address");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    auto port_colon = authority.rfind(':');
    std::string_view host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) {
      port_text = authority.substr(port_colon + 1);
      has_port = true;
    }
    if (host.empty()) throw Error("empty host");
    for (unsigned char c : host) {
      if (is_forbidden_host_char(c)) throw Error("invalid domain character");
    }
    out.url.host = to_lowercase(host);
  }
  // An empty port, as in "host:", keeps the scheme's default.
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end pointer must reach the end of the text, or "80x" would pass as 80. The range check
    // comes before the narrowing cast, which would turn 65536 into 0.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || value > 65535) {
      throw Error("invalid port number");
    }
    out.url.port = static_cast<std::uint16_t>(value);
  }
  // The fragment is cut before encoding, so it never reaches the request and a line break inside
  // it is not refused.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  std::string target = encode_target(tail);
  std::replace(target.begin(), target.end(), '\\', '/');
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
  out.url.target = std::move(target);
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

ReleaseVersion parse_version(std::string_view text) {
  std::string_view v = trim_whitespace(text);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  const std::string shown(v);
  ReleaseVersion out;
  std::string_view numbers = v;
  // Splitting at the first dash keeps dots and further dashes of the pre-release out of the number
  // count: "0.3.4-rc.1" has the numbers "0.3.4" and the pre-release "rc.1".
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    numbers = v.substr(0, dash);
    std::string_view pre = v.substr(dash + 1);
    if (pre.empty()) fail("empty pre-release in version '{}'", shown);
    out.pre_release = std::string(pre);
  }
  std::uint64_t* fields[] = {&out.major, &out.minor, &out.patch};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // A position one past the size means that no piece is left. "1.2" leaves 4 against size 3, so
    // patch is missing; "1.2." leaves 4 against size 4, so patch is an empty piece and fails in
    // parse_u64 instead.
    if (pos > numbers.size()) fail("version '{}' has no {} number", shown, NUMBER_NAMES[i]);
    auto dot = numbers.find('.', pos);
    std::string_view piece = numbers.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    pos = dot == std::string_view::npos ? numbers.size() + 1 : dot + 1;
    *fields[i] = with_context(fmt::format("invalid {} number in version '{}'", NUMBER_NAMES[i], shown),
                              [&] { return parse_u64(piece); });
  }
  // After exactly three pieces the position is past the end. A trailing dot, as in "1.2.3.",
  // leaves it at the size and is refused here.
  if (pos <= numbers.size()) fail("version '{}' has more than three numbers", shown);
  return out;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  ReleaseVersion a = parse_version(candidate);
  ReleaseVersion b = parse_version(current);
  // Compares major, then minor, then patch as numbers, so 0.10.0 is newer than 0.9.9. Pre-releases
  // count only when all three are equal.
  auto ta = std::tie(a.major, a.minor, a.patch);
  auto tb = std::tie(b.major, b.minor, b.patch);
  if (ta != tb) return ta > tb;
  if (!a.pre_release) return b.pre_release.has_value();  // a release beats a pre-release
  if (!b.pre_release) return false;
  // "rc.10" ranks below "rc.9", because '1' is the smaller byte.
  return *a.pre_release > *b.pre_release;  // byte order; a prefix is the smaller
}

PublicKey decode_public_key_hex(std::string_view text) {
  std::string bytes = with_context("public key is not hex", [&] { return decode_hex(trim_whitespace(text)); });
  // The length must be settled before the copy, which writes as many bytes as were decoded into
  // the fixed-size key.
  if (bytes.size() != PUBLIC_KEY_LEN) fail("public key must be 32 bytes");
  PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  // sodium_init returns 1 when the library is already initialised, so repeated calls are fine and
  // only a negative result is a failure.
  if (sodium_init() < 0) fail("libsodium could not be initialised");
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) fail("invalid public key");
  return key;
}

std::vector<PublicKey> trusted_update_keys() {
  std::vector<PublicKey> keys;
  try {
    keys.push_back(decode_public_key_hex(build::UPDATE_SIGNING_KEY));
  } catch (const Error&) {
    // A build without a valid release key trusts no feed.
  }
  return keys;
}

ReleaseManifest verify_manifest(const SignedManifest& feed, std::span<const PublicKey> trusted) {
  PublicKey key = decode_public_key_hex(feed.key);
  // The key sent with the feed only selects; trust comes from the list. With an empty list every
  // feed is refused here.
  if (std::find(trusted.begin(), trusted.end(), key) == trusted.end()) {
    fail("the update feed is signed by an unknown key ({})", feed.key);
  }
  with_context("the update feed signature is invalid",
               [&] { verify_signature(key, UPDATE_MANIFEST_DOMAIN, feed.payload, feed.signature); });
  auto release =
      with_context("the update manifest is malformed", [&] { return json::from_json<ReleaseManifest>(feed.payload); });
  if (release.product != PRODUCT_NAME) fail("manifest is for '{}', not {}", release.product, PRODUCT_NAME);
  // The parsed value is discarded; the call is there to throw, so a release returned from here has
  // a version that is_newer_version can parse.
  with_context("manifest version", [&] { (void)parse_version(release.version); });
  for (const auto& [name, artifact] : release.artifacts) {
    // Checks only the form of the digest; no artifact data is hashed here.
    if (artifact.sha256.size() != 64 || !std::all_of(artifact.sha256.begin(), artifact.sha256.end(), is_hex_digit)) {
      fail("artifact {}: sha256 must be 64 hex characters", name);
    }
    if (artifact.size == 0) fail("artifact {}: size must be set", name);
    const std::string& url = artifact.url;  // clang before 16 cannot capture a structured binding
    with_context(fmt::format("artifact {}", name), [&] { (void)parse_http_url(url); });
  }
  return release;
}

UpdateUrl parse_http_url(std::string_view text) {
  SplitUrl split = with_context(fmt::format("invalid URL '{}'", text), [&] { return split_url(text); });
  if (split.scheme == "https") return split.url;
  if (split.scheme == "http") {
    const std::string& h = split.url.host;
    if (h == "localhost" || h == "127.0.0.1" || h == "::1") return split.url;
  }
  fail("{}: '{}' URLs are not allowed for updates", text, split.scheme);
}

}  // namespace tervik::updates
