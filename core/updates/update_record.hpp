// The self-update record: how this copy is installed, where it runs from,
// and the state of the update.
//
// Start-up works out the install kind from the settings and the executable's
// path, clears leftovers of earlier updates, and builds the record in the
// idle state:
//
//     auto kind = detect_install_kind(config.updates_enabled, exe);
//     remove_update_leftovers(kind, exe);
//     auto record = std::make_shared<UpdateRecord>(kind, exe, data_dir / "updates", mtime, enabled);
//     UpdateView view = build_update_view(*record, config, running_sessions);
//
// Checking the feed, downloading and installing are not part of this record
// yet; it stays idle.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/daemon/config.hpp"
#include "core/updates/views.hpp"

namespace tervik::updates {

// Name parts of the leftovers of earlier updates beside the bundle or binary.
inline constexpr std::string_view UPDATE_STAGING_PREFIX = ".tervik-update-";
inline constexpr std::string_view UPDATE_OLD_MARKER = ".tervik-old-";
inline constexpr const char* UPDATES_DIR = "updates";

// How this copy is installed.
struct InstallKind {
  enum class Kind { app, homebrew, binary, unsupported };
  Kind kind = Kind::unsupported;
  std::filesystem::path path;  // app: the bundle; binary: the executable
  std::string reason;          // unsupported: why

  // "app", "homebrew", "binary" or "unsupported".
  std::string_view name() const noexcept;
};

// The running program's own path with symbolic links resolved; the path as
// the system reports it when resolving fails; empty when even that fails.
std::filesystem::path current_executable();

// The install kind: unsupported when updates are disabled; an app bundle for
// X.app/Contents/{MacOS,Resources,Helpers}/exe; homebrew for a path with
// "/Cellar/" or "/homebrew/"; unsupported for a development build's output
// folders; else a plain binary.
InstallKind detect_install_kind(bool updates_enabled, const std::filesystem::path& executable);

// Removes the leftovers of earlier updates from the folder holding the
// bundle (app) or the executable (binary, homebrew): entries whose name
// starts with ".tervik-update-" or contains ".tervik-old-". Every failure is
// ignored; nothing happens for unsupported installs.
void remove_update_leftovers(const InstallKind& kind, const std::filesystem::path& executable);

class UpdateRecord {
 public:
  UpdateRecord(InstallKind kind, std::filesystem::path executable, std::filesystem::path updates_dir,
               std::optional<std::filesystem::file_time_type> exe_mtime, bool updates_enabled);

  const InstallKind& install() const noexcept { return install_; }
  const std::filesystem::path& executable() const noexcept { return executable_; }
  const std::filesystem::path& updates_dir() const noexcept { return updates_dir_; }
  const std::optional<std::filesystem::file_time_type>& exe_mtime() const noexcept { return exe_mtime_; }
  bool updates_enabled() const noexcept { return updates_enabled_; }

  // A copy of the state.
  UpdateState state() const;

 private:
  InstallKind install_;
  std::filesystem::path executable_;
  std::filesystem::path updates_dir_;
  std::optional<std::filesystem::file_time_type> exe_mtime_;
  bool updates_enabled_;
  mutable std::mutex mutex_;
  UpdateState state_ = UpdateIdle{};
};

// The view of the record for the control API.
UpdateView build_update_view(const UpdateRecord& record, const Config& config, std::uint64_t running_sessions);

}  // namespace tervik::updates
