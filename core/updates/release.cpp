/*
 * Picks the update feed's address from the settings, decodes the feed document and reduces a
 * release to its summary.
 */
#include "core/updates/release.hpp"

#include <fmt/format.h>

#include "build_config.hpp"
#include "core/util/json.hpp"

using tervik::config::Config;

namespace tervik::updates {

std::string feed_url(const Config& config) {
  // A configured address is used whole; the channel is not added to it.
  if (config.update_url) return *config.update_url;
  return fmt::format("{}/{}.json", build::UPDATE_FEED_BASE, config.update_channel);
}

SignedManifest read_signed_manifest(std::string_view bytes) { return json::from_json<SignedManifest>(bytes); }

ReleaseInfo release_info(const ReleaseManifest& release) {
  return ReleaseInfo{release.version, release.released_at, release.notes, release.notes_url};
}

}  // namespace tervik::updates
