// The release check: fetch the update feed, prove it was signed by the
// release key, and see whether it offers a newer version than this one.
//
//     auto release = co_await check_for_update(updater, config);   // or throws
//     if (release) ...   // state available, `latest` set
//
// The outcome lands in the updater's status: the state (checking, then
// up_to_date, available or failed with the failure's text), `last_checked`,
// and `latest`. A feed that offers an older release than the same channel's
// feed offered before (the newest is kept in update-feed.json) is refused as
// a replay: "the update feed offers 0.3.3 though it offered 0.3.4 before; ...".
// A check waits for the updater's install lock, so it never
// runs beside another check or a download; after an installation (state
// installed) a check does nothing until the daemon restarts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/config/config.hpp"
#include "core/updates/http_client.hpp"
#include "core/updates/release.hpp"
#include "core/updates/update_record.hpp"
#include "core/util/signing.hpp"

namespace tervik::updates {

// Largest feed body read; a larger feed is refused before its signature is
// looked at.
inline constexpr std::size_t FEED_BODY_LIMIT = 1024 * 1024;  // bytes

// The current Unix time in whole seconds.
std::uint64_t unix_time_secs();

// GET `url` and read its body, at most FEED_BODY_LIMIT bytes. Throws "fetching
// {}" (a failure to send, a 4xx or 5xx status) or "reading {}" (the body
// breaks off or is too large), with the URL. Blocking.
std::string fetch_feed(const UpdateHttpClient& client, const std::string& url);

// Checks the feed of `config` (see the header's paragraph): the newer release,
// or nothing when there is none or the check was skipped. Throws "updates are
// disabled on this device" (recording nothing), or the failure it recorded.
// `trusted` are the keys the feed may be signed with.
boost::asio::awaitable<std::optional<ReleaseManifest>> check_for_update(std::shared_ptr<Updater> updater,
                                                                        config::Config config,
                                                                        std::vector<PublicKey> trusted);

// The same with the HTTP client's settings given.
boost::asio::awaitable<std::optional<ReleaseManifest>> check_for_update(std::shared_ptr<Updater> updater,
                                                                        config::Config config,
                                                                        std::vector<PublicKey> trusted,
                                                                        UpdateHttpClient client);

// The same with the build's trusted keys.
boost::asio::awaitable<std::optional<ReleaseManifest>> check_for_update(std::shared_ptr<Updater> updater,
                                                                        config::Config config);

}  // namespace tervik::updates
