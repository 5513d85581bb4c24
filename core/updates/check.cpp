/*
 * Runs one update check: fetches the signed manifest, verifies it, refuses a feed for another
 * channel or one that has gone backwards, and returns the release only when it is newer than this
 * build. The shorter overloads fill in the trusted keys and the HTTP client and end in the longest
 * one, which holds the install lock throughout. Fetching and the rollback check run through
 * run_blocking, while the outcome is recorded in the updater's status before the result or the
 * error reaches the caller.
 */
#include "core/updates/check.hpp"

#include <chrono>

#include <fmt/format.h>

#include "build_config.hpp"
#include "core/updates/verify.hpp"
#include "core/util/error.hpp"
#include "core/util/log.hpp"
#include "core/util/runtime.hpp"

using tervik::config::Config;

namespace tervik::updates {

namespace {

constexpr std::string_view LOG_TARGET = "tervik_core::updates";

// The feed's bytes as fetched, decoded.
SignedManifest fetch_signed_manifest(const UpdateHttpClient& client, const std::string& url) {
  std::string body = fetch_feed(client, url);
  return with_context(fmt::format("reading {}", url), [&] { return read_signed_manifest(body); });
}

}  // namespace

std::uint64_t unix_time_secs() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string fetch_feed(const UpdateHttpClient& client, const std::string& url) {
  auto reply = with_context(fmt::format("fetching {}", url), [&] { return http_get(client, url); });
  return with_context(fmt::format("reading {}", url), [&] {
    auto too_large = [] { return Error(fmt::format("the update feed is larger than {} bytes", FEED_BODY_LIMIT)); };
    // A declared length over the limit is refused before any body is read; a reply without one is
    // caught by the count in the loop.
    if (auto declared = reply->content_length(); declared && *declared > FEED_BODY_LIMIT) throw too_large();
    std::string body;
    std::string chunk(64 * 1024, '\0');
    while (std::size_t n = reply->read_body(chunk)) {
      // Tested before appending, so the body never grows past the limit; exactly FEED_BODY_LIMIT
      // bytes still pass.
      if (body.size() + n > FEED_BODY_LIMIT) throw too_large();
      body.append(chunk.data(), n);
    }
    return body;
  });
}

namespace {

// Refuses a feed that offers an older release than its channel's feed
// offered before, and keeps the newest one seen. Blocking.
void check_feed_is_not_older(Updater& updater, const ReleaseManifest& release) {
  std::optional<std::string> seen = updater.newest_feed_version(release.channel);
  bool older = false;
  try {
    older = seen && is_newer_version(*seen, release.version);
  } catch (const Error&) {
    seen.reset();  // a stored version that does not parse is forgotten
  }
  if (older) {
    fail("the update feed offers {} though it offered {} before; an older feed is refused (replayed or rolled back)",
         release.version, *seen);
  }
  // With 1.4.0 seen, an offer of 1.3.0 has failed above, 1.4.0 again passes without a write, and
  // 1.5.0 is stored.
  if (!seen || is_newer_version(release.version, *seen)) updater.note_feed_version(release.channel, release.version);
}

}  // namespace

boost::asio::awaitable<std::optional<ReleaseManifest>> check_for_update(std::shared_ptr<Updater> updater, Config config,
                                                                        std::vector<PublicKey> trusted,
                                                                        UpdateHttpClient client) {
  // Thrown before the status is touched, so a disabled updater does not show a failed check.
  if (!updater->enabled()) fail("updates are disabled on this device");
  auto guard = co_await updater->install_lock().lock();
  bool installed = updater->with_status([](UpdateStatus& s) {
    if (std::holds_alternative<UpdateInstalled>(s.state)) return true;
    s.state = UpdateChecking{};
    return false;
  });
  // Nothing is also returned here, without a fetch: an installed update keeps its state.
  if (installed) co_return std::nullopt;

  std::optional<ReleaseManifest> newer;
  // Kept past the try block so that the status leaves UpdateChecking before the error is raised
  // again.
  std::optional<Error> failure;
  try {
    const std::string url = feed_url(config);
    (void)parse_http_url(url);
    SignedManifest feed = co_await run_blocking([&] { return fetch_signed_manifest(client, url); });
    ReleaseManifest release = verify_manifest(feed, trusted);
    // Must precede the rollback check, which stores the version under the manifest's own channel.
    if (release.channel != config.update_channel) {
      fail("the feed is for channel '{}', expected '{}'", release.channel, config.update_channel);
    }
    co_await run_blocking([&] { check_feed_is_not_older(*updater, release); });
    if (is_newer_version(release.version, build::VERSION)) newer = std::move(release);
  } catch (...) {
    failure = current_error();
  }

  const std::uint64_t now = unix_time_secs();
  if (failure) {
    // The latest release found by an earlier check stays in the status; only last_checked and the
    // state change.
    updater->with_status([&](UpdateStatus& s) {
      s.last_checked = now;
      s.state = UpdateFailed{failure->text()};
    });
    failure->raise();
  }
  if (newer) {
    log_info(LOG_TARGET, "update available: {} -> {}", build::VERSION, newer->version);
    updater->with_status([&](UpdateStatus& s) {
      s.last_checked = now;
      s.state = UpdateAvailable{};
      s.latest = newer;
    });
  } else {
    updater->with_status([&](UpdateStatus& s) {
      s.last_checked = now;
      s.state = UpdateUpToDate{};
      s.latest.reset();
    });
  }
  co_return newer;
}

boost::asio::awaitable<std::optional<ReleaseManifest>> check_for_update(std::shared_ptr<Updater> updater, Config config,
                                                                        std::vector<PublicKey> trusted) {
  UpdateHttpClient client = new_update_http_client();
  auto release = co_await check_for_update(std::move(updater), std::move(config), std::move(trusted), client);
  co_return release;
}

// An error while getting the keys is thrown before the lock is taken and leaves the status as it
// was.
boost::asio::awaitable<std::optional<ReleaseManifest>> check_for_update(std::shared_ptr<Updater> updater,
                                                                        Config config) {
  std::vector<PublicKey> trusted = trusted_update_keys();
  auto release = co_await check_for_update(std::move(updater), std::move(config), std::move(trusted));
  co_return release;
}

}  // namespace tervik::updates
