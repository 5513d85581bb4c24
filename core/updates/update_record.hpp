// The self-update record (`Updater`): how this copy is installed, the stamp
// of the running executable, and what checks, downloads and installations
// have found.
//
// Start-up works out the install kind from the executable's path, clears
// leftovers of earlier updates, stamps the executable and builds the record
// in the idle state; the record then lives as long as the daemon:
//
//     fs::path exe = reported_executable();
//     InstallKind kind = detect_install_kind(exe, config.updates_enabled);
//     clean_update_leftovers(kind, data_dir);
//     auto updater = std::make_shared<Updater>(kind, exe, data_dir / UPDATES_DIR, file_stamp(exe),
//                                              config.updates_enabled);
//     set_update_state(*updater, UpdateChecking{});
//     UpdateView view = build_update_view(*updater, config, running_sessions);
//
// Every field but the status is fixed after start-up. The status sits behind
// a blocking mutex held only to copy or replace fields; `install_lock` (an
// async lock) is held for the whole of a release check or of a
// download-and-install, so that at most one runs at a time.
#pragma once

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/updates/release.hpp"
#include "core/updates/views.hpp"
#include "core/util/async_lock.hpp"

namespace tervik::updates {

// Name parts of what updates leave beside the bundle or executable: staging
// folders and probe files start with the prefix, old bundles carry the marker.
inline constexpr std::string_view UPDATE_STAGING_PREFIX = ".tervik-update-";
inline constexpr std::string_view UPDATE_OLD_MARKER = ".tervik-old-";
// The downloads folder in the data directory.
inline constexpr const char* UPDATES_DIR = "updates";
// The newest release version each channel's feed has offered, in the data
// directory beside the downloads folder (which every start clears).
inline constexpr const char* FEED_STATE_FILE = "update-feed.json";

inline constexpr const char* APP_STORE_REASON = "updates for this device come from the App Store";
inline constexpr const char* DEV_BUILD_REASON = "this is a development build — rebuild it from source";
inline constexpr const char* HOMEBREW_REASON = "installed with Homebrew — run `brew upgrade tervik`";

// How this copy is installed.
struct InstallKind {
  enum class Kind { app, binary, homebrew, unsupported };
  Kind kind = Kind::unsupported;
  std::filesystem::path path;  // app: the bundle; binary, homebrew: the executable, links resolved
  std::string reason;          // unsupported: why

  // "app", "binary", "homebrew" or "unsupported".
  std::string_view name() const noexcept;
  friend bool operator==(const InstallKind&, const InstallKind&) = default;
};

// The identity of a file's content as stat shows it (links followed).
struct FileStamp {
  std::uint64_t inode = 0;
  std::int64_t secs = 0;  // modification time
  std::uint32_t nanos = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `path`; none when stat fails.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The running executable as the system reports it, links not resolved;
// empty when that fails.
std::filesystem::path reported_executable();

// The running executable with links resolved; the reported path when
// resolving fails; empty when even that fails.
std::filesystem::path current_executable();

// The install kind (first rule wins): unsupported when updates are disabled;
// app for X.app/Contents/{MacOS,Resources,Helpers}/exe; homebrew for a path
// with "/Cellar/" or "/homebrew/"; unsupported for a development build's
// output folders; else binary. Links in `executable` are resolved first.
InstallKind detect_install_kind(const std::filesystem::path& executable, bool updates_enabled);

// Removes what earlier updates left: for every kind but unsupported, the
// entries beside the kind's path whose name starts with ".tervik-update-" or
// contains ".tervik-old-"; for every kind, `data_dir`/updates. Every failure
// is ignored.
void clean_update_leftovers(const InstallKind& kind, const std::filesystem::path& data_dir);

// Whether a file can be created in `folder` (a probe file is created and
// deleted again).
bool probe_writable(const std::filesystem::path& folder);

// Why a copy of this kind cannot replace itself, or none. Probes the folder
// each time.
std::optional<std::string> install_block_reason(const InstallKind& kind);

// What the install probes found at one moment.
struct InstallProbe {
  std::optional<std::string> block_reason;  // install_block_reason
  bool restart_pending = false;             // restart_pending
};

// The newest release version that each channel's feed offered
// (update-feed.json): a feed that offers an older one is a replay.
struct UpdateFeedState {
  std::map<std::string, std::string> newest_versions;  // by channel

  friend bool operator==(const UpdateFeedState&, const UpdateFeedState&) = default;
};
BOOST_DESCRIBE_STRUCT(UpdateFeedState, (), (newest_versions))

// What checks, downloads and installations found.
struct UpdateStatus {
  std::optional<std::uint64_t> last_checked;  // Unix seconds the last check ended
  UpdateState state = UpdateIdle{};
  std::optional<ReleaseManifest> latest;  // the newer release the last check found
  std::optional<std::string> installed;   // the version this daemon installed
  InstallRequestsView requests;           // the installs asked for and their outcomes
};

class Updater {
 public:
  Updater(InstallKind kind, std::filesystem::path executable, std::filesystem::path updates_dir,
          std::optional<FileStamp> start_stamp, bool enabled);

  const InstallKind& kind() const noexcept { return kind_; }
  // The executable as reported at start-up (empty when that failed).
  const std::filesystem::path& executable() const noexcept { return executable_; }
  const std::filesystem::path& updates_dir() const noexcept { return updates_dir_; }
  const std::optional<FileStamp>& start_stamp() const noexcept { return start_stamp_; }
  // updates_enabled as read at start-up.
  bool enabled() const noexcept { return enabled_; }

  // A copy of the status.
  UpdateStatus status() const;

  // Runs `change` on the status under its mutex; `change` must not wait.
  template <class F>
  decltype(auto) with_status(F&& change) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(change)(status_);
  }

  // Held across a whole release check or download-and-install.
  AsyncLock& install_lock() noexcept { return install_lock_; }

  // Numbers a new install request: 1, 2, ...
  std::uint64_t ask_install();
  // Records the outcome of install request `request` (the version it left
  // installed, or why it failed) unless a later one was answered already.
  void answer_install(std::uint64_t request, std::optional<std::string> installed, std::optional<std::string> error);

  // update-feed.json of this updater's data directory.
  std::filesystem::path feed_state_file() const;
  // The newest version the feed of `channel` offered, read from
  // update-feed.json the first time. A file that cannot be read counts as
  // empty (and is replaced at the next note). Blocking.
  std::optional<std::string> newest_feed_version(const std::string& channel);
  // Keeps `version` as the newest of `channel` and writes update-feed.json;
  // a failed write is logged, the version is kept in memory. Blocking.
  void note_feed_version(const std::string& channel, const std::string& version);

  // The newest install probe (see probe_install) when it was taken less
  // than `max_age` ago; nothing otherwise.
  std::optional<InstallProbe> recent_probe(std::chrono::steady_clock::duration max_age) const;
  // Keeps `probe` as the newest one, taken now.
  void note_probe(InstallProbe probe) const;

 private:
  InstallKind kind_;
  std::filesystem::path executable_;
  std::filesystem::path updates_dir_;
  std::optional<FileStamp> start_stamp_;
  bool enabled_;
  mutable std::mutex mutex_;
  UpdateStatus status_;
  AsyncLock install_lock_;
  std::optional<UpdateFeedState> feeds_;                     // under mutex_, once read
  mutable std::optional<InstallProbe> probe_;                // under mutex_
  mutable std::chrono::steady_clock::time_point probed_at_;  // under mutex_
};

// install_block_reason of the updater's kind.
std::optional<std::string> install_block_reason(const Updater& updater);

// Whether a restart would bring a new version: this daemon installed one, or
// the executable on disk changed (or went) since start-up.
bool restart_pending(const Updater& updater);

// The release to install: `latest`, unless there is none or it is the
// version this daemon installed already.
std::optional<ReleaseManifest> pending_release(const Updater& updater);

// Replaces the state; nothing else changes.
void set_update_state(Updater& updater, UpdateState state);

// Runs both install probes now (blocking: a probe file in the install
// folder, a look at the executable) and notes the outcome in `updater`.
InstallProbe probe_install(const Updater& updater);

// The view for the control API, for the settings `config` and the number of
// running agent sessions, probing the install now. Never fails.
UpdateView build_update_view(const Updater& updater, const config::Config& config, std::uint64_t running_sessions);
// The same from a probe taken before (no file is touched).
UpdateView build_update_view(const Updater& updater, const config::Config& config, std::uint64_t running_sessions,
                             const InstallProbe& probe);

}  // namespace tervik::updates
