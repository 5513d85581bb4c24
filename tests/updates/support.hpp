// Shared pieces of the self-update tests: files and scripts in a temporary
// folder (tests/support/temp_dir.hpp), the test feed's signing key and
// signed feeds.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <string>

#include "core/updates/release.hpp"
#include "core/util/files.hpp"
#include "core/util/hex.hpp"
#include "core/util/json.hpp"
#include "core/util/signing.hpp"
#include "tests/support/temp_dir.hpp"

namespace updates_test {

namespace fs = std::filesystem;
using tervik::testing::TempDir;

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An executable shell script at `p`.
inline fs::path write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return p;
}

// The test feed's key, which the test programs trust.
inline tervik::SecretKey test_key() {
  return tervik::parse_machine_key(tervik::read_file(fs::path(TERVIK_SOURCE_DIR) / "tests/e2e/update-test.key"));
}

// The feed document for `payload`, signed by `key`.
inline std::string signed_feed(const std::string& payload, const tervik::SecretKey& key) {
  tervik::updates::SignedManifest feed;
  feed.payload = payload;
  feed.key = tervik::to_hex(std::span<const std::uint8_t>(key.public_key()));
  feed.signature = tervik::sign_statement(key, tervik::UPDATE_MANIFEST_DOMAIN, payload);
  return tervik::json::to_json_compact(feed);
}

inline tervik::updates::ReleaseManifest release(const std::string& version, const std::string& channel = "stable") {
  tervik::updates::ReleaseManifest r;
  r.product = "tervik";
  r.channel = channel;
  r.version = version;
  r.released_at = 1700000000;
  r.notes = "Faster.";
  return r;
}

}  // namespace updates_test

namespace updates_test {

// Packs the contents of `folder` into the gzip-compressed tar archive
// `archive` (paths relative to `folder`).
inline void make_tar_gz(const fs::path& folder, const fs::path& archive) {
  std::string cmd = "tar -czf '" + archive.string() + "' -C '" + folder.string() + "' .";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("tar failed: " + cmd);
}

// A stand-in executable that reports `version_line` for --version.
inline std::string version_script(const std::string& version_line) {
  return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" + version_line + "'; exit 0; fi\nexit 3\n";
}

}  // namespace updates_test
