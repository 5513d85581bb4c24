/*
 * Replaces the installed copy with a release archive, as a single executable or as an app bundle.
 * install_update_blocking turns away a copy that cannot be replaced, then hands over to
 * install_binary or install_app. Both unpack beside the target, check version and signature there,
 * and only then rename the new copy into place, so a failed check leaves the target as it was.
 * run_tool turns a tool's timeout or failure into an exception, which also unwinds through the
 * staging cleanup.
 */
#include "core/updates/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace tervik::updates {

namespace fs = std::filesystem;
using platform::Tool;

namespace {

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

std::string trimmed_text(std::string_view bytes) { return std::string(trim_whitespace(to_valid_utf8(bytes))); }

// Deletes the staging folder when the installation ends, however it ends.
struct StagingCleanup {
  fs::path path;
  ~StagingCleanup() {
    // The error_code overload is needed here: an exception leaving a destructor would end the
    // process.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The first regular file named "tervik" within ARCHIVE_SEARCH_DEPTH folders
// of `staging`, in the order the file system lists them. Links are neither
// followed nor taken: an entry of that name must itself be a regular file.
std::optional<fs::path> find_new_executable(const fs::path& staging) {
  std::error_code ec;
  fs::recursive_directory_iterator it(staging, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Entries directly in the staging folder count as depth 1. With a limit of 3, "a/b/tervik" has
    // depth 3 and is found, while the folder "a/b/c" is itself at depth 3 and is not entered.
    const int depth = it.depth() + 1;  // the staging folder is depth 0
    std::error_code sec;
    auto status = it->symlink_status(sec);
    if (sec) continue;
    if (status.type() == fs::file_type::directory && depth >= ARCHIVE_SEARCH_DEPTH) it.disable_recursion_pending();
    if (status.type() == fs::file_type::regular && it->path().filename() == EXECUTABLE_NAME) return it->path();
  }
  return std::nullopt;
}

// Compares whole whitespace-separated words, so "tervik 0.3.40" does not pass for version 0.3.4 as
// a substring search would.
bool has_word(std::string_view text, std::string_view word) {
  std::istringstream in{std::string(text)};
  std::string w;
  while (in >> w) {
    if (w == word) return true;
  }
  return false;
}

void rename_or_throw(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw system_error(ec.value());
}

void install_binary(const fs::path& target, const ReleaseManifest& release, const fs::path& archive) {
  StagingCleanup staging{create_staging_dir(target, release.version)};
  with_context("unpacking the update", [&] {
    run_tool(Tool::tar, {"-xzf", archive.string(), "-C", staging.path.string()});
  });
  auto found = find_new_executable(staging.path);
  if (!found) fail("the update archive contains no tervik binary");
  const fs::path& exe = *found;
  // Must stay ahead of the --version run below, which executes the download: a copy that fails
  // this check is never started.
  verify_code_signature(exe, target);
  std::string reported = with_context("running the downloaded binary", [&] {
    // The path is passed as the shell's $0 and expanded in quotes, so spaces or quotes in it are
    // not parsed as shell syntax.
    return run_tool(Tool::sh, {"-c", "\"$0\" --version", exe.string()}, UPDATE_QUICK_TOOL_LIMIT);
  });
  if (!has_word(reported, release.version)) {
    fail("the downloaded binary reports '{}', expected {}", reported, release.version);
  }
  // Sets the mode while the file is still in staging, so the target never appears with the
  // archive's permission bits.
  if (::chmod(exe.c_str(), 0755) != 0) throw system_error(errno);
  with_context(fmt::format("replacing {}", path_text(target)), [&] { rename_or_throw(exe, target); });
}

void install_app(const fs::path& target, const ReleaseManifest& release, const fs::path& archive) {
  StagingCleanup staging{create_staging_dir(target, release.version)};
  with_context("unpacking the update", [&] {
    run_tool(Tool::ditto, {"-x", "-k", archive.string(), staging.path.string()});
  });
  std::optional<fs::path> bundle;
  {
    std::error_code ec;
    fs::directory_iterator it(staging.path, ec);
    if (ec) throw system_error(ec.value());
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".app") {
        bundle = it->path();
        break;
      }
    }
    // A failed increment also ends the loop, so without this check a listing error would be
    // reported as an archive without an app.
    if (ec) throw system_error(ec.value());
  }
  if (!bundle) fail("the update archive contains no app");
  std::string version = read_plist_key(*bundle, BUNDLE_VERSION_KEY);
  if (version != release.version) fail("the downloaded app is version {}, expected {}", version, release.version);
  // The expected identifier comes from the installed bundle, so the update has to be the same app
  // as the one it replaces.
  std::string current_id = read_plist_key(target, BUNDLE_IDENTIFIER_KEY);
  std::string new_id = read_plist_key(*bundle, BUNDLE_IDENTIFIER_KEY);
  if (new_id != current_id) fail("the downloaded app is {}, not {}", new_id, current_id);
  verify_code_signature(*bundle, target);

  std::string name = path_text(target.filename());
  if (name.empty()) fail("bundle has no name");
  // For "/Applications/Tervik.app" and process 812 this is
  // "/Applications/.Tervik.app.tervik-old-812". The marker is what clean_update_leftovers looks
  // for at a later start.
  fs::path old = target.parent_path() / fmt::format(".{}{}{}", name, UPDATE_OLD_MARKER, ::getpid());
  // A bundle is a folder, and rename cannot replace a folder that has contents, so the old one
  // must leave first.
  with_context(fmt::format("moving {} aside", path_text(target)), [&] { rename_or_throw(target, old); });
  try {
    rename_or_throw(*bundle, target);
  } catch (...) {
    // Puts the old bundle back. A failure of that is dropped, so the error raised is the one that
    // stopped the installation.
    std::error_code ignored;
    fs::rename(old, target, ignored);
    current_error().context("moving the new app into place").raise();
  }
  // The new bundle is already in place, so an error here must not make the installation count as
  // failed.
  try {
    (void)run_tool(Tool::lsregister, {"-f", target.string()}, UPDATE_QUICK_TOOL_LIMIT);
  } catch (...) {
    // Registration only refreshes LaunchServices' view of the bundle.
  }
}

}  // namespace

void install_update_blocking(const InstallKind& kind, const ReleaseManifest& release, const fs::path& archive) {
  // Homebrew and unsupported copies always have a reason, so they end here, before anything is
  // unpacked.
  if (auto reason = install_block_reason(kind)) throw Error(*reason);
  switch (kind.kind) {
    case InstallKind::Kind::binary:
      return install_binary(kind.path, release, archive);
    case InstallKind::Kind::app:
      return install_app(kind.path, release, archive);
    case InstallKind::Kind::homebrew:
    case InstallKind::Kind::unsupported:
      break;
  }
  fail("nothing to install");
}

fs::path create_staging_dir(const fs::path& target, std::string_view version) {
  if (target.empty() || target == target.root_path()) fail("target has no parent folder");
  fs::path path = target.parent_path() / fmt::format("{}{}-{}", UPDATE_STAGING_PREFIX, version, ::getpid());
  std::error_code ec;
  // Files left under this name would mix with the unpacked archive and could be picked up as the
  // new copy.
  fs::remove_all(path, ec);
  with_context(fmt::format("creating {}", path_text(path)), [&] {
    std::error_code create_ec;
    fs::create_directories(path, create_ec);
    if (create_ec) throw system_error(create_ec.value());
  });
  return path;
}

std::string run_tool(Tool tool, const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  const fs::path program = platform::tool_path(tool);
  const std::string shown = path_text(program);
  platform::ToolResult r =
      with_context(fmt::format("running {}", shown), [&] { return platform::run_tool(program, args, limit); });
  // Tested before the general failure so that a timeout gets its own message; the default limit
  // shows as 600 seconds.
  if (r.timed_out) {
    fail("{} did not finish within {} seconds", shown, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  if (!r.succeeded()) fail("{} failed: {}", shown, trimmed_text(r.err));
  return trimmed_text(r.out);
}

std::string read_plist_key(const fs::path& bundle, std::string_view key) {
  // "raw" asks for the bare value without property-list markup, and "-o -" sends it to standard
  // output, which run_tool returns.
  return run_tool(Tool::plutil,
                  {"-extract", std::string(key), "raw", "-o", "-", (bundle / "Contents" / "Info.plist").string()},
                  UPDATE_QUICK_TOOL_LIMIT);
}

void verify_code_signature(const fs::path& new_copy, const fs::path& current) {
  if (!platform::code_signing_available()) return;
  with_context("the downloaded update is not validly signed", [&] {
    (void)run_tool(Tool::codesign, {"--verify", "--deep", "--strict", new_copy.string()});
  });
  auto current_team = code_signing_team(current);
  if (!current_team) return;  // an unsigned or ad-hoc signed copy: the signature alone suffices
  // The placeholder differs from a real team identifier, so a new copy without a team is refused
  // when the current copy has one.
  std::string new_team = code_signing_team(new_copy).value_or("no team");
  if (new_team != *current_team) fail("the update is signed by {} but this copy by team {}", new_team, *current_team);
}

std::optional<std::string> code_signing_team(const fs::path& path) {
  platform::ToolResult r;
  try {
    // Calls the platform function directly because codesign prints these details on standard
    // error, which the local run_tool drops on success. The exit status is not consulted: output
    // without a team line simply gives none.
    r = platform::run_tool(platform::tool_path(Tool::codesign), {"-dv", "--verbose=2", path.string()},
                           UPDATE_QUICK_TOOL_LIMIT);
  } catch (...) {
    return std::nullopt;
  }
  std::istringstream lines(to_valid_utf8(r.err));
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("TeamIdentifier=")) continue;
    // 15 is the length of "TeamIdentifier=", so what remains is the value alone.
    std::string team(trim_whitespace(std::string_view(line).substr(15)));
    if (team.empty() || team == "not set") return std::nullopt;
    return team;
  }
  return std::nullopt;
}

}  // namespace tervik::updates
