#include "core/updates/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/updates/http_client.hpp"
#include "core/updates/install.hpp"
#include "core/updates/verify.hpp"
#include "core/util/error.hpp"
#include "core/util/hex.hpp"
#include "core/util/log.hpp"
#include "core/util/runtime.hpp"
#include "core/util/text.hpp"

namespace tervik::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::updates";

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Steps up to a checked file on disk: the download's path.
fs::path fetch_artifact(Updater& updater, const ReleaseManifest& release, const UpdateHttpClient& client) {
  if (auto reason = install_block_reason(updater)) throw Error(*reason);
  auto key = artifact_key(updater.kind());
  if (!key) fail("nothing to install");
  const Artifact& artifact = find_artifact(release, *key);

  // The version names a folder here and beside the installed copy.
  if (release.version.find('/') != std::string::npos || release.version.find('\0') != std::string::npos) {
    fail("release version '{}' cannot be used as a folder name", release.version);
  }
  fs::path folder = updater.updates_dir() / release.version;
  (void)parse_http_url(artifact.url);
  if (artifact.size > MAX_UPDATE_SIZE) fail("the update is too large ({} bytes)", artifact.size);

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw system_error(ec.value());
  fs::path file = folder / download_file_name(artifact.url);
  try {
    const std::uint64_t size = artifact.size;
    set_update_state(updater, UpdateDownloading{0, size});
    auto reply =
        with_context(fmt::format("downloading {}", artifact.url), [&] { return http_get(client, artifact.url); });
    DownloadSink sink(file, size, [&](std::uint64_t received) {
      set_update_state(updater, UpdateDownloading{received, size});
    });
    std::vector<char> buffer(UPDATE_READ_CHUNK);
    for (;;) {
      std::size_t n = 0;
      try {
        n = reply->read_body(buffer);
      } catch (...) {
        current_error()
            .context(fmt::format("the download is incomplete ({} of {} bytes)", sink.received(), size))
            .raise();
      }
      if (n == 0) break;
      sink.write(std::string_view(buffer.data(), n));
    }
    sink.finish(artifact.sha256);
  } catch (...) {
    // A failed attempt leaves nothing behind: on a full disk its bytes would
    // keep every state write of the daemon failing.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    throw;
  }
  return file;
}

void install_blocking(const Updater& updater, const ReleaseManifest& release, const fs::path& file) {
  try {
    install_update_blocking(updater.kind(), release, file);
  } catch (const Error&) {
    throw;
  } catch (...) {
    current_error().context("installer task failed").raise();
  }
  std::error_code ignored;
  fs::remove_all(file.parent_path(), ignored);
}

}  // namespace

std::optional<std::string> artifact_key(const InstallKind& kind) {
  switch (kind.kind) {
    case InstallKind::Kind::app:
      return std::string(APP_ARTIFACT);
    case InstallKind::Kind::binary:
      return std::string(CLI_ARTIFACT);
    case InstallKind::Kind::homebrew:
    case InstallKind::Kind::unsupported:
      break;
  }
  return std::nullopt;
}

const Artifact& find_artifact(const ReleaseManifest& release, std::string_view key) {
  auto it = release.artifacts.find(std::string(key));
  if (it == release.artifacts.end()) fail("release {} has no {} download", release.version, key);
  return it->second;
}

std::string download_file_name(std::string_view url) {
  if (auto slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  std::string name;
  for (char c : url) {
    if (is_name_char(c)) name.push_back(c);
  }
  if (name.empty() || name.front() == '.') return "update.bin";
  return name;
}

DownloadSink::DownloadSink(fs::path file, std::uint64_t size, Progress progress)
    : file_(std::move(file)), size_(size), progress_(std::move(progress)) {
  partial_ = file_;
  partial_ += PARTIAL_SUFFIX;
  fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) throw system_error(errno);
  digest_ = EVP_MD_CTX_new();
  if (digest_ == nullptr || EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) != 1) {
    fail("could not start the SHA-256 digest");
  }
}

DownloadSink::~DownloadSink() {
  if (fd_ >= 0) ::close(fd_);
  if (digest_ != nullptr) EVP_MD_CTX_free(digest_);
}

void DownloadSink::write(std::string_view piece) {
  if (piece.size() > size_ - received_) fail("the download is larger than the release says");
  received_ += piece.size();
  EVP_DigestUpdate(digest_, piece.data(), piece.size());
  while (!piece.empty()) {
    ssize_t n = ::write(fd_, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  if (received_ - published_ >= PROGRESS_STEP) {
    published_ = received_;
    if (progress_) progress_(received_);
  }
}

void DownloadSink::finish(std::string_view expected_sha256) {
  if (received_ != size_) fail("the download is incomplete ({} of {} bytes)", received_, size_);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(digest_, md, &len);
  std::string digest = to_hex(std::span<const std::uint8_t>(md, len));
  if (digest != to_lowercase(expected_sha256)) {
    fail("the download does not match the signed release (sha256 {})", digest);
  }
  if (::close(fd_) != 0) {
    fd_ = -1;
    throw system_error(errno);
  }
  fd_ = -1;
  std::error_code ec;
  fs::rename(partial_, file_, ec);
  if (ec) throw system_error(ec.value());
}

boost::asio::awaitable<bool> download_and_install(std::shared_ptr<Updater> updater, UpdateHttpClient client,
                                                  std::uint64_t request) {
  if (!updater->enabled()) {
    updater->answer_install(request, std::nullopt, "updates are disabled on this device");
    co_return false;
  }
  auto guard = co_await updater->install_lock().lock();
  auto release = pending_release(*updater);
  if (!release) {
    // Another install may have put the release in place meanwhile.
    auto installed = updater->status().installed;
    std::optional<std::string> why;
    if (!installed) why = "Tervik is up to date";
    updater->answer_install(request, installed, why);
    co_return false;
  }

  std::optional<Error> failure;
  try {
    fs::path file = co_await run_blocking([&] { return fetch_artifact(*updater, *release, client); });
    log_debug(LOG_TARGET, "downloaded and checked {}", file.string());
    set_update_state(*updater, UpdateInstalling{});
    co_await run_blocking([&] { install_blocking(*updater, *release, file); });
  } catch (...) {
    failure = current_error();
  }

  if (failure) {
    log_warn(LOG_TARGET, "update to {} failed: {}", release->version, failure->text());
    updater->with_status([&](UpdateStatus& s) { s.state = UpdateFailed{failure->text()}; });
    updater->answer_install(request, std::nullopt, failure->text());
    co_return false;
  }
  log_info(LOG_TARGET, "installed Tervik {}", release->version);
  updater->with_status([&](UpdateStatus& s) {
    s.installed = release->version;
    s.state = UpdateInstalled{release->version};
  });
  updater->answer_install(request, release->version, std::nullopt);
  co_return true;
}

boost::asio::awaitable<bool> download_and_install(std::shared_ptr<Updater> updater, std::uint64_t request) {
  UpdateHttpClient client = new_update_http_client();
  bool installed = co_await download_and_install(std::move(updater), std::move(client), request);
  co_return installed;
}

}  // namespace tervik::updates
