// Installing a verified download in place of the running copy.
//
// The archive is unpacked into a staging folder beside the target, so that
// the last step is a rename within one file system; the new copy's code
// signature and signing team are checked against the running copy's, and
// its version against the release, before anything outside the staging
// folder changes:
//
//     install_update_blocking(kind, release, updates_dir / "0.3.4" / "tervik-0.3.4.tar.gz");
//
// binary: a gzip-compressed tar archive with an executable named "tervik" at
// most three folders deep; it replaces the executable by rename.
// app: a zip archive with an ".app" bundle at its top; the old bundle is
// moved aside (".<name>.tervik-old-<pid>", removed at the next start) and
// the new one moved into its place, then registered with LaunchServices.
//
// The running process keeps running the old code; the restart switches
// over. The platform tools (tar, ditto, plutil, codesign, lsregister) run
// through core/platform/tools.hpp. Where executables are not code-signed
// (everything but macOS), the signature checks are skipped.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/tools.hpp"
#include "core/updates/release.hpp"
#include "core/updates/update_record.hpp"

namespace tervik::updates {

// The executable's name inside a binary update archive.
inline constexpr const char* EXECUTABLE_NAME = "tervik";
// How many folders deep a binary archive may hold the executable.
inline constexpr int ARCHIVE_SEARCH_DEPTH = 3;
// Limit of each unpacking and signature tool run.
inline constexpr std::chrono::minutes UPDATE_TOOL_LIMIT{10};
// Limit of the new executable's --version run, and of the small tools.
inline constexpr std::chrono::seconds UPDATE_QUICK_TOOL_LIMIT{60};
// The property-list keys an app update is checked by.
inline constexpr const char* BUNDLE_VERSION_KEY = "CFBundleShortVersionString";
inline constexpr const char* BUNDLE_IDENTIFIER_KEY = "CFBundleIdentifier";

// Puts `archive` (verified against `release`) in place of the copy that
// `kind` names; throws why it could not. Blocking.
void install_update_blocking(const InstallKind& kind, const ReleaseManifest& release,
                             const std::filesystem::path& archive);

// A new, empty staging folder ".tervik-update-<version>-<pid>" beside
// `target`; anything already there under that name is deleted first. Throws
// "target has no parent folder" or "creating {}".
std::filesystem::path create_staging_dir(const std::filesystem::path& target, std::string_view version);

// Runs `tool` with `args` and gives its standard output, trimmed. Throws
// "running {}" (it could not be started), "{} failed: {}" (a non-zero exit,
// with its standard error) or "{} did not finish within {} seconds".
std::string run_tool(platform::Tool tool, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = UPDATE_TOOL_LIMIT);

// The value of `key` in `bundle`/Contents/Info.plist (plutil).
std::string read_plist_key(const std::filesystem::path& bundle, std::string_view key);

// Checks the new copy's code signature and, when the current copy has a
// signing team, that the new one has the same. Throws "the downloaded update
// is not validly signed" or "the update is signed by {} but this copy by team
// {}". Does nothing where executables are not code-signed.
void verify_code_signature(const std::filesystem::path& new_copy, const std::filesystem::path& current);

// The signing team of `path` as codesign reports it; none for an unsigned or
// ad-hoc signed copy, or when codesign cannot be run.
std::optional<std::string> code_signing_team(const std::filesystem::path& path);

}  // namespace tervik::updates
