#include "core/updates/update_record.hpp"

#include <array>
#include <system_error>

#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "build_config.hpp"
#include "core/util/text.hpp"

namespace tervik::updates {

namespace fs = std::filesystem;

namespace {

// Path fragments of a development build's output folders: the CMake build
// trees of this project.
constexpr std::array<std::string_view, 3> DEV_BUILD_FRAGMENTS = {"/build/cli/", "/cmake-build-debug/",
                                                                 "/cmake-build-release/"};
constexpr const char* APP_STORE_REASON = "updates for this device come from the App Store";
constexpr const char* DEV_BUILD_REASON = "this is a development build — rebuild it from source";

std::string path_text(const fs::path& p) { return to_valid_utf8(p.native()); }

fs::path reported_executable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  return fs::path(buf.c_str());
#else
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
#endif
}

}  // namespace

std::string_view InstallKind::name() const noexcept {
  switch (kind) {
    case Kind::app: return "app";
    case Kind::homebrew: return "homebrew";
    case Kind::binary: return "binary";
    case Kind::unsupported: break;
  }
  return "unsupported";
}

fs::path current_executable() {
  fs::path reported = reported_executable();
  if (reported.empty()) return {};
  std::error_code ec;
  auto resolved = fs::canonical(reported, ec);
  return ec ? reported : resolved;
}

InstallKind detect_install_kind(bool updates_enabled, const fs::path& executable) {
  if (!updates_enabled) return {InstallKind::Kind::unsupported, {}, APP_STORE_REASON};
  fs::path folder = executable.parent_path();
  std::string folder_name = folder.filename().native();
  if (folder_name == "MacOS" || folder_name == "Resources" || folder_name == "Helpers") {
    fs::path contents = folder.parent_path();
    fs::path bundle = contents.parent_path();
    if (contents.filename() == "Contents" && bundle.extension() == ".app") {
      return {InstallKind::Kind::app, bundle, {}};
    }
  }
  std::string text = path_text(executable);
  if (text.find("/Cellar/") != std::string::npos || text.find("/homebrew/") != std::string::npos) {
    return {InstallKind::Kind::homebrew, executable, {}};
  }
  for (auto fragment : DEV_BUILD_FRAGMENTS) {
    if (text.find(fragment) != std::string::npos) return {InstallKind::Kind::unsupported, {}, DEV_BUILD_REASON};
  }
  return {InstallKind::Kind::binary, executable, {}};
}

void remove_update_leftovers(const InstallKind& kind, const fs::path& executable) {
  fs::path folder;
  switch (kind.kind) {
    case InstallKind::Kind::app: folder = kind.path.parent_path(); break;
    case InstallKind::Kind::binary:
    case InstallKind::Kind::homebrew: folder = executable.parent_path(); break;
    case InstallKind::Kind::unsupported: return;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = to_valid_utf8(it->path().filename().native());
    if (name.starts_with(UPDATE_STAGING_PREFIX) || name.find(UPDATE_OLD_MARKER) != std::string::npos) {
      std::error_code ignored;
      if (fs::remove_all(it->path(), ignored) == static_cast<std::uintmax_t>(-1)) fs::remove(it->path(), ignored);
    }
  }
}

UpdateRecord::UpdateRecord(InstallKind kind, fs::path executable, fs::path updates_dir,
                           std::optional<fs::file_time_type> exe_mtime, bool updates_enabled)
    : install_(std::move(kind)),
      executable_(std::move(executable)),
      updates_dir_(std::move(updates_dir)),
      exe_mtime_(exe_mtime),
      updates_enabled_(updates_enabled) {}

UpdateState UpdateRecord::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

UpdateView build_update_view(const UpdateRecord& record, const Config& config, std::uint64_t running_sessions) {
  UpdateView v;
  v.current_version = build::VERSION;
  v.channel = config.update_channel;
  v.enabled = record.updates_enabled();
  v.auto_update = config.auto_update;
  v.feed_url = config.update_url.value_or(build::DEFAULT_UPDATE_URL);
  const auto& install = record.install();
  v.install.kind = std::string(install.name());
  if (!install.path.empty()) v.install.path = path_text(install.path);
  v.install.can_install = install.kind == InstallKind::Kind::app || install.kind == InstallKind::Kind::binary;
  if (!install.reason.empty()) v.install.reason = install.reason;
  v.state = record.state();
  v.running_sessions = running_sessions;
  return v;
}

}  // namespace tervik::updates
