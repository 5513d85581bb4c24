// Release records: the update feed as the release tooling writes it, and the
// feed's address.
//
// The feed is one JSON document, a `SignedManifest`: the `ReleaseManifest`
// as a JSON text in "payload", the signing public key and an Ed25519
// signature over the payload's bytes under the domain
// "tervik/update-manifest/1". The manifest names the release and, per
// artifact name ("macos-cli", "macos-app", ...), where to download it and the
// size and SHA-256 that the bytes must have.
//
//     {"payload": "{\"product\":\"tervik\",\"channel\":\"stable\",\"version\":\"0.3.4\",...}",
//      "key": "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
//      "signature": "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da..."}
//
//     SignedManifest feed = read_signed_manifest(body);       // throws json::JsonError
//     std::string url = feed_url(config);                     // ".../updates/stable.json"
//
// Reading follows the JSON layer's conventions: unknown keys are ignored, the
// positional array form is accepted, a missing required key fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/updates/views.hpp"
#include "core/util/json_record.hpp"

namespace tervik::updates {

// The product name that every manifest must carry.
inline constexpr std::string_view PRODUCT_NAME = "tervik";

// One downloadable file of a release.
struct Artifact {
  std::string url;
  std::string sha256;      // 64 hex characters, either case
  std::uint64_t size = 0;  // bytes; never 0 in a valid manifest

  friend bool operator==(const Artifact&, const Artifact&) = default;
};
BOOST_DESCRIBE_STRUCT(Artifact, (), (url, sha256, size))

// A release as the feed's payload describes it.
struct ReleaseManifest {
  std::string product;
  std::string channel;
  std::string version;
  std::uint64_t released_at = 0;  // Unix seconds
  std::string notes;              // empty when missing
  std::optional<std::string> notes_url;
  std::optional<std::string> minimum_macos;   // carried, never acted on
  std::map<std::string, Artifact> artifacts;  // by name, in byte order

  friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};
BOOST_DESCRIBE_STRUCT(ReleaseManifest, (),
                      (product, channel, version, released_at, notes, notes_url, minimum_macos, artifacts))
TERVIK_JSON_DEFAULTS(ReleaseManifest, notes)

// The feed document.
struct SignedManifest {
  std::string payload;    // the JSON text of a ReleaseManifest
  std::string key;        // the signing public key, 64 hex characters
  std::string signature;  // 128 hex characters

  friend bool operator==(const SignedManifest&, const SignedManifest&) = default;
};
BOOST_DESCRIBE_STRUCT(SignedManifest, (), (payload, key, signature))

// The feed's address: `update_url` when it is set, unchanged; else the
// built-in feed base followed by "/<update_channel>.json".
std::string feed_url(const config::Config& config);

// Decodes a feed document; throws the JSON reader's failure.
SignedManifest read_signed_manifest(std::string_view bytes);

// The summary of a release that update views show.
ReleaseInfo release_info(const ReleaseManifest& release);

}  // namespace tervik::updates
