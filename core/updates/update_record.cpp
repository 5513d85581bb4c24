/*
 * Works out how the running copy was installed and whether it can be replaced, and keeps what
 * update checks and installations have found. The install kind decides which folder is cleared of
 * leftovers, which is probed for writing and what the view shows. One mutex in Updater guards the
 * status, the feed versions and the newest probe; the methods here release it before they read or
 * write files. A view is put together from a probe, a copy of the status and the settings.
 */
#include "core/updates/update_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "build_config.hpp"
#include "core/platform/executable.hpp"
#include "core/util/error.hpp"
#include "core/util/json_files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"

using tervik::config::Config;

namespace tervik::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::updates";

// Path fragments of development builds' output folders: CMake build trees
// of this project, and the debug, release and explicit macOS target folders
// of a cargo-style target directory.
constexpr std::array<std::string_view, 5> DEV_BUILD_FRAGMENTS = {
    "/build/cli/", "/cmake-build-debug/", "/cmake-build-release/", "/target/debug/", "/target/release/"};

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

// The parent folder, as far as there is one: none for an empty path or the
// root.
std::optional<fs::path> parent_of(const fs::path& p) {
  // The root's parent_path is the root itself, so without this test a walk upwards would not
  // notice the end. A bare file name gives an empty path, not none.
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

std::string_view file_name_text(const fs::path& p, std::string& storage) {
  // filename() returns a temporary, so the bytes are kept in the caller's string; the returned
  // view is valid only while that string is unchanged.
  storage = p.filename().native();
  return storage;
}

}  // namespace

std::string_view InstallKind::name() const noexcept {
  switch (kind) {
    case Kind::app:
      return "app";
    case Kind::binary:
      return "binary";
    case Kind::homebrew:
      return "homebrew";
    case Kind::unsupported:
      break;
  }
  return "unsupported";
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.inode = static_cast<std::uint64_t>(st.st_ino);
#if defined(__APPLE__)
  s.secs = static_cast<std::int64_t>(st.st_mtimespec.tv_sec);
  s.nanos = static_cast<std::uint32_t>(st.st_mtimespec.tv_nsec);
#else
  s.secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  s.nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
#endif
  return s;
}

fs::path reported_executable() { return platform::reported_executable_path(); }

fs::path current_executable() {
  fs::path reported = reported_executable();
  if (reported.empty()) return {};
  std::error_code ec;
  auto resolved = fs::canonical(reported, ec);
  return ec ? reported : resolved;
}

InstallKind detect_install_kind(const fs::path& executable, bool updates_enabled) {
  if (!updates_enabled) return {InstallKind::Kind::unsupported, {}, APP_STORE_REASON};
  std::error_code ec;
  // Resolving links comes first because the rules below read the path. A link
  // "/usr/local/bin/tervik" into "/usr/local/Cellar/" would otherwise count as a plain binary.
  // When resolving fails, the path is judged as given.
  fs::path target = executable.empty() ? executable : fs::canonical(executable, ec);
  if (ec) target = executable;

  // Walks up three levels: for "/Applications/Tervik.app/Contents/MacOS/tervik" these are "MacOS",
  // "Contents" and "Tervik.app". A mismatch at any level falls through to the path rules below. A
  // bundle stored under a "/homebrew/" folder is still an app, as this test runs first.
  if (auto p1 = parent_of(target)) {
    std::string n1;
    std::string_view folder = file_name_text(*p1, n1);
    if (is_valid_utf8(folder) && (folder == "MacOS" || folder == "Resources" || folder == "Helpers")) {
      if (auto p2 = parent_of(*p1); p2 && p2->filename() == "Contents") {
        if (auto p3 = parent_of(*p2); p3 && p3->extension() == ".app" && p3->filename() != ".app") {
          return {InstallKind::Kind::app, *p3, {}};
        }
      }
    }
  }
  std::string text = path_text(target);
  if (text.find("/Cellar/") != std::string::npos || text.find("/homebrew/") != std::string::npos) {
    return {InstallKind::Kind::homebrew, target, {}};
  }
  // An explicit target puts its triple in between, as in
  // "/target/aarch64-apple-darwin/release/tervik", which the fragment "/target/release/" does not
  // match.
  bool dev_build = text.find("/target/") != std::string::npos && text.find("-apple-darwin/") != std::string::npos;
  for (auto fragment : DEV_BUILD_FRAGMENTS) dev_build = dev_build || text.find(fragment) != std::string::npos;
  if (dev_build) return {InstallKind::Kind::unsupported, {}, DEV_BUILD_REASON};
  return {InstallKind::Kind::binary, target, {}};
}

void clean_update_leftovers(const InstallKind& kind, const fs::path& data_dir) {
  std::error_code ignored;
  if (kind.kind != InstallKind::Kind::unsupported) {
    if (auto folder = parent_of(kind.path)) {
      std::error_code ec;
      // A bare file name has an empty parent, which cannot be listed; "." stands for the same
      // folder.
      fs::directory_iterator it(folder->empty() ? fs::path(".") : *folder, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = to_valid_utf8(it->path().filename().native());
        // The marker is searched for anywhere because the bundle's own name precedes it. Process
        // ids are not compared, so leftovers of earlier processes go too, but a call during an
        // installation would delete the staging folder in use.
        if (name.starts_with(UPDATE_STAGING_PREFIX) || name.find(UPDATE_OLD_MARKER) != std::string::npos) {
          // A folder goes as a tree, anything else as a file.
          fs::remove_all(it->path(), ignored);
        }
      }
    }
  }
  fs::remove_all(data_dir / UPDATES_DIR, ignored);
}

bool probe_writable(const fs::path& folder) {
  // The staging prefix lets clean_update_leftovers remove a probe file that a crash left behind.
  // Creating a real file also takes read-only mounts and access lists into account, which the
  // folder's mode bits do not show.
  fs::path probe = folder / fmt::format("{}probe-{}", UPDATE_STAGING_PREFIX, ::getpid());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::optional<std::string> install_block_reason(const InstallKind& kind) {
  switch (kind.kind) {
    case InstallKind::Kind::app:
      // The parent is probed, not the bundle, because staging and renaming create and change
      // entries in that folder.
      if (auto parent = parent_of(kind.path); parent && !probe_writable(*parent)) {
        return fmt::format("no permission to replace {} — download the new version from the website",
                           path_text(kind.path));
      }
      return std::nullopt;
    case InstallKind::Kind::binary:
      if (auto parent = parent_of(kind.path); parent && !probe_writable(*parent)) {
        return fmt::format("no permission to replace {} — reinstall it manually", path_text(kind.path));
      }
      return std::nullopt;
    case InstallKind::Kind::homebrew:
      return std::string(HOMEBREW_REASON);
    case InstallKind::Kind::unsupported:
      break;
  }
  // Even an empty reason blocks the installation, since callers test whether there is a value, not
  // its text.
  return kind.reason;
}

Updater::Updater(InstallKind kind, fs::path executable, fs::path updates_dir, std::optional<FileStamp> start_stamp,
                 bool enabled)
    : kind_(std::move(kind)),
      executable_(std::move(executable)),
      updates_dir_(std::move(updates_dir)),
      start_stamp_(start_stamp),
      enabled_(enabled) {}

UpdateStatus Updater::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::uint64_t Updater::ask_install() {
  std::lock_guard lock(mutex_);
  return ++status_.requests.requested;
}

void Updater::answer_install(std::uint64_t request, std::optional<std::string> installed,
                             std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  auto& r = status_.requests;
  // Answers may arrive out of order: once 3 is answered, one for 2 is dropped, while a second one
  // for 3 replaces the first. Zero is no request number, as ask_install starts at 1.
  if (request == 0 || request < r.answered) return;
  r.answered = request;
  r.installed = std::move(installed);
  r.error = std::move(error);
}

fs::path Updater::feed_state_file() const { return updates_dir_.parent_path() / FEED_STATE_FILE; }

std::optional<std::string> Updater::newest_feed_version(const std::string& channel) {
  {
    std::lock_guard lock(mutex_);
    if (feeds_) {
      auto it = feeds_->newest_versions.find(channel);
      if (it == feeds_->newest_versions.end()) return std::nullopt;
      return it->second;
    }
  }
  UpdateFeedState stored;
  try {
    stored = load_json_file<UpdateFeedState>(feed_state_file()).value_or(UpdateFeedState{});
  } catch (const std::exception&) {
    log_warn(LOG_TARGET, "ignoring {}: {}", path_text(feed_state_file()), current_error().text());
  }
  std::lock_guard lock(mutex_);
  // The file was read without the lock, so another thread may have loaded or noted versions
  // meanwhile. Its map is kept, because the file's content could be older than what was noted.
  if (!feeds_) feeds_ = std::move(stored);
  auto it = feeds_->newest_versions.find(channel);
  if (it == feeds_->newest_versions.end()) return std::nullopt;
  return it->second;
}

// The first call guarantees that feeds_ holds a value, which the code below dereferences
// unchecked. It also brings in the other channels' versions, so that rewriting the file does not
// lose them.
void Updater::note_feed_version(const std::string& channel, const std::string& version) {
  (void)newest_feed_version(channel);  // reads the file first
  UpdateFeedState copy;
  {
    std::lock_guard lock(mutex_);
    // No comparison is made: an older version would replace a newer one, so the caller decides
    // what counts as newest.
    feeds_->newest_versions[channel] = version;
    copy = *feeds_;
  }
  try {
    write_json_pretty(feed_state_file(), copy);
  } catch (const std::exception&) {
    log_warn(LOG_TARGET, "could not keep the newest feed version: {}", current_error().text());
  }
}

std::optional<std::string> install_block_reason(const Updater& updater) { return install_block_reason(updater.kind()); }

bool restart_pending(const Updater& updater) {
  if (updater.status().installed) return true;
  if (!updater.enabled() || !updater.start_stamp()) return false;
  // The stamp is taken through the path as reported at start-up, so both a replaced file and a
  // link now pointing to another file show as a change. A missing file counts as changed too.
  auto now = file_stamp(updater.executable());
  return !now || *now != *updater.start_stamp();
}

std::optional<ReleaseManifest> pending_release(const Updater& updater) {
  auto status = updater.status();
  if (!status.latest) return std::nullopt;
  // With 0.3.4 installed and 0.3.5 as the latest, the release is still pending; only an equal
  // version settles it.
  if (status.installed && *status.installed == status.latest->version) return std::nullopt;
  return status.latest;
}

void set_update_state(Updater& updater, UpdateState state) {
  updater.with_status([&](UpdateStatus& s) { s.state = std::move(state); });
}

std::optional<InstallProbe> Updater::recent_probe(std::chrono::steady_clock::duration max_age) const {
  std::lock_guard lock(mutex_);
  // The steady clock keeps changes of the system time out of the age. A probe exactly max_age old
  // is too old, so a max_age of zero gives none.
  if (!probe_ || std::chrono::steady_clock::now() - probed_at_ >= max_age) return std::nullopt;
  return probe_;
}

// Const although it stores something, so that probe_install can work on a const Updater; the two
// probe fields are mutable for this.
void Updater::note_probe(InstallProbe probe) const {
  std::lock_guard lock(mutex_);
  probe_ = std::move(probe);
  probed_at_ = std::chrono::steady_clock::now();
}

InstallProbe probe_install(const Updater& updater) {
  InstallProbe probe{install_block_reason(updater), restart_pending(updater)};
  updater.note_probe(probe);
  return probe;
}

UpdateView build_update_view(const Updater& updater, const Config& config, std::uint64_t running_sessions) {
  return build_update_view(updater, config, running_sessions, probe_install(updater));
}

UpdateView build_update_view(const Updater& updater, const Config& config, std::uint64_t running_sessions,
                             const InstallProbe& probe) {
  auto reason = probe.block_reason;
  // One copy serves the whole view, so the state, the latest release and the time of the last
  // check belong to the same moment.
  UpdateStatus status = updater.status();
  // An install of this daemon counts at once, whenever the probe was taken.
  bool pending = probe.restart_pending || status.installed.has_value();

  UpdateView v;
  v.current_version = build::VERSION;
  v.channel = config.update_channel;
  v.enabled = updater.enabled();
  v.auto_update = config.auto_update;
  v.feed_url = feed_url(config);
  v.download_page = build::DOWNLOAD_PAGE;
  const auto& kind = updater.kind();
  v.install.kind = std::string(kind.name());
  if (kind.kind != InstallKind::Kind::unsupported) v.install.path = path_text(kind.path);
  v.install.can_install = !reason.has_value();
  v.install.reason = std::move(reason);
  v.state = std::move(status.state);
  if (status.latest) v.latest = release_info(*status.latest);
  v.last_checked = status.last_checked;
  v.restart_pending = pending;
  v.running_sessions = running_sessions;
  return v;
}

}  // namespace tervik::updates
