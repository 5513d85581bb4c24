// Downloading and installing the release that the last check found.
//
// `download_and_install` picks the artifact for this copy's install kind
// ("macos-cli" for a binary, "macos-app" for an app), streams it into
// <data directory>/updates/<version>/, hashing each piece as it arrives,
// proves that size and SHA-256 are the signed ones, and hands the file to
// the installer. Its progress and outcome show only in the updater's state
// (downloading with "received" and "total", installing, then installed or
// failed) and in the log:
//
//     bool installed = co_await download_and_install(updater);
//     if (installed) restart_if_idle(daemon);
//
// The bytes go to a temporary file beside the final one, renamed only once
// size and digest matched; a failed attempt's folder is removed at once. A
// download that breaks off says how far it came: "the download is incomplete
// (1048576 of 20971520 bytes): no data for 30 s".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <openssl/evp.h>

#include "core/updates/http_client.hpp"
#include "core/updates/release.hpp"
#include "core/updates/update_record.hpp"

namespace tervik::updates {

// Largest artifact size a release may declare.
inline constexpr std::uint64_t MAX_UPDATE_SIZE = 512ULL * 1024 * 1024;  // bytes
// A new progress state is published after at least this many more bytes.
inline constexpr std::uint64_t PROGRESS_STEP = 256 * 1024;  // bytes
// The artifact names by install kind.
inline constexpr const char* APP_ARTIFACT = "macos-app";
inline constexpr const char* CLI_ARTIFACT = "macos-cli";
// Suffix of the file a download is written to until it has been checked.
inline constexpr const char* PARTIAL_SUFFIX = ".partial";

// The artifact name for `kind`; none for homebrew and unsupported copies.
std::optional<std::string> artifact_key(const InstallKind& kind);

// The artifact `key` of `release`; throws "release {} has no {} download".
const Artifact& find_artifact(const ReleaseManifest& release, std::string_view key);

// The file name for a download URL: the part after its last "/" (query
// included), reduced to ASCII letters, digits, ".", "_" and "-"; "update.bin"
// when that is empty or starts with ".".
std::string download_file_name(std::string_view url);

// One download on its way to disk: counts, hashes and writes the pieces of
// the body and reports progress. Blocking.
class DownloadSink {
 public:
  // Called with the bytes received so far when a progress state is due.
  using Progress = std::function<void(std::uint64_t received)>;

  // Creates (or truncates) `file` + PARTIAL_SUFFIX for an artifact of `size`
  // bytes; throws the system's error.
  DownloadSink(std::filesystem::path file, std::uint64_t size, Progress progress);
  ~DownloadSink();
  DownloadSink(const DownloadSink&) = delete;
  DownloadSink& operator=(const DownloadSink&) = delete;

  // Takes the next piece. Throws "the download is larger than the release
  // says" (the piece is neither hashed nor written) or the system's error.
  void write(std::string_view piece);

  // At the end of the body: throws "the download is incomplete ({} of {}
  // bytes)" or "the download does not match the signed release (sha256 {})"
  // (the digest computed); else moves the file to its final name.
  void finish(std::string_view expected_sha256);

  std::uint64_t received() const noexcept { return received_; }

 private:
  std::filesystem::path file_;
  std::filesystem::path partial_;
  std::uint64_t size_;
  Progress progress_;
  int fd_ = -1;
  EVP_MD_CTX* digest_ = nullptr;
  std::uint64_t received_ = 0;
  std::uint64_t published_ = 0;
};

// Downloads and installs the pending release (see the header's paragraph).
// Ends at once, recording nothing, when updates are disabled or nothing is
// pending. True when a new version was installed. `request`, when not 0, is
// the number of the install request (`Updater::ask_install`) this attempt
// answers: its outcome is then recorded as that request's, even when it ends
// at once.
boost::asio::awaitable<bool> download_and_install(std::shared_ptr<Updater> updater, std::uint64_t request = 0);
// The same with the HTTP client's settings given.
boost::asio::awaitable<bool> download_and_install(std::shared_ptr<Updater> updater, UpdateHttpClient client,
                                                  std::uint64_t request = 0);

}  // namespace tervik::updates
