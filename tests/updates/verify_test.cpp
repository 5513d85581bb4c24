/*
 * Checks the way from a signed update feed to an accepted release: versions, public keys,
 * signatures, manifest contents and URLs. The fixture builds a manifest as JSON text, signs it
 * with the test key, reads the feed back and passes it to verify_manifest with that same key
 * trusted, so a refusal there comes from the payload. Tests of the key and signature alter the
 * feed itself. Refusals are compared by their whole message, so a change of wording in the checked
 * code shows up here.
 */
#include "core/updates/verify.hpp"

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "core/util/hex.hpp"
#include "updates/support.hpp"
#include "tests/support/error_text.hpp"

using tervik::config::Config;

namespace tervik::updates {
namespace {

using tervik::testing::error_text;
using updates_test::signed_feed;
using updates_test::test_key;

std::string hex_of(const PublicKey& key) { return to_hex(std::span<const std::uint8_t>(key)); }

TEST(ReleaseVersionTest, Parse) {
  EXPECT_EQ(parse_version("0.3.4"), (ReleaseVersion{0, 3, 4, std::nullopt}));
  EXPECT_EQ(parse_version(" v0.3.4\n"), (ReleaseVersion{0, 3, 4, std::nullopt}));
  EXPECT_EQ(parse_version("vv1.2.3"), (ReleaseVersion{1, 2, 3, std::nullopt}));
  // Only the first hyphen splits off the pre-release, so rc.1-x keeps its own; a plus sign before
  // a number is accepted.
  EXPECT_EQ(parse_version("1.2.+3-rc.1-x"), (ReleaseVersion{1, 2, 3, "rc.1-x"}));
  // The last patch number is 2 to the power of 64, one more than an unsigned 64-bit integer holds.
  // A capital V is not stripped as a small v is.
  const std::pair<const char*, const char*> failures[] = {
      {"1.2", "version '1.2' has no patch number"},
      {"1", "version '1' has no minor number"},
      {"1.2.3.4", "version '1.2.3.4' has more than three numbers"},
      {"1.2.3-", "empty pre-release in version '1.2.3-'"},
      {"1.x.3", "invalid minor number in version '1.x.3': invalid digit found in string"},
      {"1..3", "invalid minor number in version '1..3': cannot parse integer from empty string"},
      {"V1.2.3", "invalid major number in version 'V1.2.3': invalid digit found in string"},
      {"1.2.18446744073709551616",
       "invalid patch number in version '1.2.18446744073709551616': "
       "number too large to fit in target type"},
  };
  for (const auto& [text, message] : failures) {
    EXPECT_EQ(error_text([&] { parse_version(text); }), message) << text;
  }
}

TEST(ReleaseVersionTest, Newer) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Numbers are compared as numbers, so 0.10.0 is above 0.9.9. A pre-release only matters when all
  // three are equal: 0.3.4-rc.1 beats 0.3.3 but not 0.3.4.
  const Case cases[] = {
      {"v0.3.4", "0.3.4", false},
      {"0.3.4", "0.3.3", true},
      {"0.3.4-rc.1", "0.3.3", true},
      {"0.3.4-rc.1", "0.3.4", false},
      {"0.3.3", "0.3.3-beta", true},
      {"0.3.3", "0.3.3", false},
      {"0.10.0", "0.9.9", true},
      {"1.0.0", "0.99.99", true},
      {"0.3.3", "0.3.4", false},
      {"1.0.0-beta.9", "1.0.0-beta.10", true},  // plain bytes: "9" > "1"
      {"1.0.0-beta", "1.0.0-beta.1", false},    // a prefix is the smaller
      {"1.0.0-beta.1", "1.0.0-beta", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate;
  // Both texts are invalid; the message names the first, so the candidate is parsed before the
  // current version.
  EXPECT_EQ(error_text([] { is_newer_version("1.2", "x"); }), "version '1.2' has no patch number");
}

TEST(PublicKeyTest, Decode) {
  const std::string good = hex_of(test_key().public_key());
  EXPECT_EQ(decode_public_key_hex("  " + good + "\n"), test_key().public_key());
  EXPECT_EQ(error_text([] { decode_public_key_hex("xyz"); }), "public key is not hex: Odd number of digits");
  EXPECT_EQ(error_text([] { decode_public_key_hex("abcd"); }), "public key must be 32 bytes");
  EXPECT_EQ(error_text([] { decode_public_key_hex(std::string(64, '0')); }), "invalid public key");
}

TEST(PublicKeyTest, TheTestProgramsTrustTheTestFeedKey) {
  auto keys = trusted_update_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], test_key().public_key());
}

class VerifyTest : public ::testing::Test {
 protected:
  ReleaseManifest verify(const std::string& payload) {
    auto feed = read_signed_manifest(signed_feed(payload, key_));
    std::vector<PublicKey> trusted{key_.public_key()};
    return verify_manifest(feed, trusted);
  }
  std::string refusal(const std::string& payload) {
    return error_text([&] { verify(payload); });
  }
  // Doubled braces are how fmt writes a literal brace. The values go in unescaped, so they must
  // not contain quotes or backslashes.
  static std::string artifact(const std::string& sha, std::uint64_t size, const std::string& url) {
    return fmt::format(R"({{"url":"{}","sha256":"{}","size":{}}})", url, sha, size);
  }
  // artifacts is a JSON object given as text. notes, notes_url and minimum_macos are left out,
  // which lets the tests see how missing optional fields read.
  static std::string manifest(const std::string& artifacts, const std::string& product = "tervik",
                              const std::string& version = "0.3.4") {
    return fmt::format(
        R"({{"product":"{}","channel":"stable","version":"{}","released_at":1700000000,"artifacts":{}}})", product,
        version, artifacts);
  }

  SecretKey key_ = test_key();
  // Only the shape matters, 64 hex digits; nothing is downloaded or hashed in these tests.
  const std::string sha_ = std::string(64, 'a');
};

TEST_F(VerifyTest, ReadsTheSignedRelease) {
  // Upper-case hex digits pass in the digest, and plain http passes for the loopback hosts
  // localhost and ::1.
  ReleaseManifest r = verify(manifest("{\"macos-cli\":" + artifact(sha_, 10, "https://x.example/t.tar.gz") +
                                      ",\"linux-arm\":" + artifact(std::string(64, 'F'), 3, "http://localhost/a") +
                                      ",\"a\":" + artifact(sha_, 1, "http://[::1]:8/a") + "}"));
  EXPECT_EQ(r.version, "0.3.4");
  EXPECT_EQ(r.notes, "");  // missing: empty
  EXPECT_EQ(r.notes_url, std::nullopt);
  EXPECT_EQ(r.minimum_macos, std::nullopt);
  ASSERT_EQ(r.artifacts.size(), 3u);
  EXPECT_EQ(r.artifacts.begin()->first, "a");  // by name
  EXPECT_EQ(r.artifacts.at("macos-cli"), (Artifact{"https://x.example/t.tar.gz", sha_, 10}));
  EXPECT_EQ(verify(manifest("{}")).artifacts.size(), 0u);  // no artifacts at all passes
  // The positional form of the payload reads too.
  EXPECT_EQ(verify(R"(["tervik","stable","0.3.4",1,"n",null,"13.0",{}])").minimum_macos, "13.0");
}

TEST_F(VerifyTest, Refusals) {
  // Each payload is correctly signed and has one fault. Of the two bad digests, one is a character
  // short and the other has the right length but ends in g. Column 73 is the closing brace, where
  // the object ends without artifacts. Even the empty payload gets past the signature check and
  // fails as JSON.
  const std::pair<std::string, std::string> cases[] = {
      {manifest("{}", "other"), "manifest is for 'other', not tervik"},
      {manifest("{}", "tervik", "1.2"), "manifest version: version '1.2' has no patch number"},
      {manifest("{\"m\":" + artifact(sha_, 0, "https://x/a") + "}"), "artifact m: size must be set"},
      {manifest("{\"m\":" + artifact(std::string(63, 'a'), 1, "https://x/a") + "}"),
       "artifact m: sha256 must be 64 hex characters"},
      {manifest("{\"m\":" + artifact(std::string(63, 'a') + "g", 1, "https://x/a") + "}"),
       "artifact m: sha256 must be 64 hex characters"},
      {manifest("{\"m\":" + artifact(sha_, 1, "http://example.com/a") + "}"),
       "artifact m: http://example.com/a: 'http' URLs are not allowed for updates"},
      {R"({"product":"tervik","channel":"stable","version":"0.3.4","released_at":1})",
       "the update manifest is malformed: missing field `artifacts` at line 1 column 73"},
      {"", "the update manifest is malformed: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [payload, message] : cases) EXPECT_EQ(refusal(payload), message) << payload;
}

TEST_F(VerifyTest, TheKeyAndSignatureAreCheckedFirst) {
  const std::string payload = manifest("{}");
  SignedManifest feed = read_signed_manifest(signed_feed(payload, key_));
  std::vector<PublicKey> trusted{key_.public_key()};

  SignedManifest tampered = feed;
  // A valid manifest, but the signature still belongs to the 0.3.4 payload. The key is trusted, so
  // the signature is what fails.
  tampered.payload = manifest("{}", "tervik", "9.9.9");
  EXPECT_EQ(error_text([&] { verify_manifest(tampered, trusted); }),
            "the update feed signature is invalid: invalid signature");

  SecretKey other = SecretKey::generate();
  // This payload cannot be parsed, yet the error is about the key, which shows that the key is
  // checked before the payload is read as JSON.
  SignedManifest foreign = read_signed_manifest(signed_feed("not even JSON", other));
  EXPECT_EQ(error_text([&] { verify_manifest(foreign, trusted); }),
            "the update feed is signed by an unknown key (" + foreign.key + ")");

  SignedManifest short_sig = feed;
  short_sig.signature = "abcd";
  EXPECT_EQ(error_text([&] { verify_manifest(short_sig, trusted); }),
            "the update feed signature is invalid: signature must be 64 bytes");
  // With an empty list no key is trusted, so even a correctly signed feed is refused.
  EXPECT_EQ(error_text([&] { verify_manifest(feed, {}); }),
            "the update feed is signed by an unknown key (" + feed.key + ")");
  EXPECT_NO_THROW(verify_manifest(feed, trusted));
}

TEST(UpdateUrlTest, Rules) {
  // The host is lowercased, the port filled in from the scheme, the query kept and the fragment
  // dropped.
  EXPECT_EQ(parse_http_url("https://Example.com/updates/stable.json?x=1#frag"),
            (UpdateUrl{true, "example.com", 443, "/updates/stable.json?x=1"}));
  EXPECT_EQ(parse_http_url("http://127.0.0.1:8080"), (UpdateUrl{false, "127.0.0.1", 8080, "/"}));
  EXPECT_EQ(parse_http_url("http://localhost/a"), (UpdateUrl{false, "localhost", 80, "/a"}));
  EXPECT_EQ(parse_http_url("http://[::1]:9/a"), (UpdateUrl{false, "::1", 9, "/a"}));
  // The scheme may be in capitals; the user part and the brackets around the address do not reach
  // the result.
  EXPECT_EQ(parse_http_url("HTTPS://u:p@[2001:db8::1]/"), (UpdateUrl{true, "2001:db8::1", 443, "/"}));
  const std::pair<const char*, const char*> refusals[] = {
      {"http://example.com/feed.json", "http://example.com/feed.json: 'http' URLs are not allowed for updates"},
      {"http://127.0.0.2/feed.json", "http://127.0.0.2/feed.json: 'http' URLs are not allowed for updates"},
      {"ftp://127.0.0.1/feed.json", "ftp://127.0.0.1/feed.json: 'ftp' URLs are not allowed for updates"},
      {"file:///etc/passwd", "file:///etc/passwd: 'file' URLs are not allowed for updates"},
      {"/updates/stable.json", "invalid URL '/updates/stable.json': relative URL without a base"},
      {"https://", "invalid URL 'https://': empty host"},
      {"https://x:99999/", "invalid URL 'https://x:99999/': invalid port number"},
      {"https://a b/", "invalid URL 'https://a b/': invalid domain character"},
      {"https://[::g]/", "invalid URL 'https://[::g]/': invalid IPv6 address"},
  };
  for (const auto& [text, message] : refusals) EXPECT_EQ(error_text([&] { parse_http_url(text); }), message) << text;
}

// A target goes into the request line: what would split or end that line
// is encoded, and line breaks are refused outright.
TEST(UpdateUrlTest, TargetsAreOneTokenOfTheRequestLine) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL, where a plain literal would end. Bytes are encoded
  // one by one, so a two-byte UTF-8 letter becomes %C3%A9. A percent sign is left alone, so %20
  // does not turn into %2520.
  const std::pair<std::string, std::string> encoded[] = {
      {"https://x.example/a b/c d.tar.gz", "/a%20b/c%20d.tar.gz"},
      {"https://x.example/a?q=1 2", "/a?q=1%202"},
      {"https://x.example/nul\0here"s, "/nul%00here"},
      {"https://x.example/\x01\x7f\xc3\xa9", "/%01%7F%C3%A9"},
      {"https://x.example/<\"`{}>", "/%3C%22%60%7B%7D%3E"},
      {"https://x.example/already%20encoded", "/already%20encoded"},
  };
  for (const auto& [text, target] : encoded) EXPECT_EQ(parse_http_url(text).target, target) << text;
  for (std::string text :
       {"https://x.example/a\r\nX-Injected: 1", "https://x.example/a\nb", "https://x.example/a\tb"}) {
    EXPECT_EQ(error_text([&] { parse_http_url(text); }), "invalid URL '" + text + "': line break or tab in the path")
        << text;
  }
}

TEST(FeedUrlTest, FollowsTheSettings) {
  Config c;
  c.update_channel = "beta";
  EXPECT_TRUE(feed_url(c).starts_with("https://")) << feed_url(c);
  EXPECT_TRUE(feed_url(c).ends_with("/updates/beta.json")) << feed_url(c);
  c.update_channel = "stable";
  EXPECT_TRUE(feed_url(c).ends_with("/updates/stable.json"));
  // A set URL is used as it is: the channel and the /updates/ path no longer play a part.
  c.update_url = "http://127.0.0.1:1/whatever";
  EXPECT_EQ(feed_url(c), "http://127.0.0.1:1/whatever");
}

}  // namespace
}  // namespace tervik::updates
