// Checking the update feed: release versions, the trusted release key, the
// signature and content of the release manifest, and which URLs updates may
// use.
//
//     ReleaseManifest release = verify_manifest(feed, trusted_update_keys());  // or throws
//     if (is_newer_version(release.version, build::VERSION)) ...
//     UpdateUrl url = parse_http_url(artifact.url);   // https, or http on loopback only
//
// Versions are three decimal numbers with an optional pre-release text after
// "-" ("v0.3.4", "0.3.4-rc.1"); a release is newer than a pre-release of the
// same numbers, and pre-release texts compare byte by byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/updates/release.hpp"
#include "core/util/signing.hpp"

namespace tervik::updates {

// A parsed version.
struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::string> pre_release;

  friend bool operator==(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// Trims white space and every leading "v", then reads "MAJOR.MINOR.PATCH" and
// an optional "-PRE". Throws "empty pre-release in version '{}'", "version
// '{}' has no {} number", "invalid {} number in version '{}'" (caused by the
// number parser's message) or "version '{}' has more than three numbers".
ReleaseVersion parse_version(std::string_view text);

// Whether `candidate` is a newer version than `current`; throws the parse
// failure of either (the candidate's first).
bool is_newer_version(std::string_view candidate, std::string_view current);

// A 32-byte Ed25519 public key from 64 hex characters (white space around
// them ignored). Throws "public key is not hex" (caused by the decoder's
// message), "public key must be 32 bytes" or "invalid public key".
PublicKey decode_public_key_hex(std::string_view text);

// The keys that may sign the feed: the build's release key, or none when it
// does not decode (so such a build accepts no feed).
std::vector<PublicKey> trusted_update_keys();

// Checks a feed and gives its release: the key must be one of `trusted`, the
// signature must verify, the payload must read as a ReleaseManifest for
// product "tervik" with a valid version and valid artifacts (64 hex digits of
// SHA-256, a size, an allowed URL). Each failure names its check (see the
// .cpp for the texts).
ReleaseManifest verify_manifest(const SignedManifest& feed, std::span<const PublicKey> trusted);

// An URL that updates may use, split for a request.
struct UpdateUrl {
  bool tls = false;  // https
  std::string host;  // lowercase; IPv6 without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least

  friend bool operator==(const UpdateUrl&, const UpdateUrl&) = default;
};

// Accepts https URLs, and http URLs whose host is exactly "localhost",
// "127.0.0.1" or "[::1]". Throws "invalid URL '{}'" (caused by what is wrong
// with it: a line break or tab in the path is refused) or "{}: '{}' URLs are
// not allowed for updates" (the text, the scheme). In the target, spaces,
// control characters, bytes above ASCII and '"', '<', '>', '`', '{', '}' are
// percent-encoded, so that it goes into a request line as one token.
UpdateUrl parse_http_url(std::string_view text);

}  // namespace tervik::updates
