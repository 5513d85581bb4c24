// tervik-sign-feed: signs a release manifest into the update feed.
//
// For whoever publishes a release (and for the tests, which build their
// feeds with it). The release manifest is a JSON file as the feed's
// "payload" carries it; the tool checks it, signs its bytes exactly as they
// are with the release's secret key, and writes the feed document:
//
//     tervik-sign-feed keygen release.key            # new secret key; prints the public key
//     tervik-sign-feed public-key release.key        # prints the public key
//     tervik-sign-feed sign release.key manifest.json [feed.json]
//
// A secret key file holds the 32-byte Ed25519 seed as 64 hex characters
// (written with mode 0600). The public key is what the build's
// TERVIK_UPDATE_SIGNING_KEY must be set to. The manifest must read as a
// release manifest and pass the checks the daemon makes (product, version,
// artifact digests, sizes and URLs) before it is signed.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/updates/release.hpp"
#include "core/updates/verify.hpp"
#include "core/util/error.hpp"
#include "core/util/files.hpp"
#include "core/util/hex.hpp"
#include "core/util/json.hpp"
#include "core/util/signing.hpp"

namespace {

using namespace tervik;
namespace fs = std::filesystem;

constexpr const char* USAGE =
    "usage: tervik-sign-feed keygen KEY-FILE\n"
    "       tervik-sign-feed public-key KEY-FILE\n"
    "       tervik-sign-feed sign KEY-FILE MANIFEST [FEED]\n";

SecretKey read_key(const fs::path& path) {
  std::string text = read_file(path);
  return with_context(fmt::format("reading {}", path.string()), [&] { return parse_machine_key(text); });
}

std::string public_hex(const SecretKey& key) { return to_hex(std::span<const std::uint8_t>(key.public_key())); }

void keygen(const fs::path& path) {
  if (fs::exists(path)) fail("{} exists already; not overwriting it", path.string());
  SecretKey key = SecretKey::generate();
  std::string text = format_machine_key(key);
  write_atomic(path, text, SECRET_FILE_MODE);
  std::fill(text.begin(), text.end(), '\0');
  fmt::print("{}\n", public_hex(key));
}

std::string sign(const fs::path& key_path, const fs::path& manifest_path) {
  SecretKey key = read_key(key_path);
  updates::SignedManifest feed;
  feed.payload = read_file(manifest_path);
  feed.key = public_hex(key);
  feed.signature = sign_statement(key, UPDATE_MANIFEST_DOMAIN, feed.payload);
  // The same checks the daemon makes, so that a feed that would be refused
  // is never published.
  std::vector<PublicKey> trusted{key.public_key()};
  with_context(fmt::format("checking {}", manifest_path.string()),
               [&] { (void)updates::verify_manifest(feed, trusted); });
  return json::to_json_indented(feed) + "\n";
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "keygen") {
    keygen(args[1]);
    return 0;
  }
  if (args.size() == 2 && args[0] == "public-key") {
    fmt::print("{}\n", public_hex(read_key(args[1])));
    return 0;
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "sign") {
    std::string feed = sign(args[1], args[2]);
    if (args.size() == 4) {
      write_atomic(args[3], feed);
    } else {
      std::fwrite(feed.data(), 1, feed.size(), stdout);
    }
    return 0;
  }
  std::fputs(USAGE, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (...) {
    std::string line = fmt::format("error: {}\n", tervik::current_error().text());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
}
