#include "core/platform/screen_sharing.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/platform/tools.hpp"
#include "core/util/error.hpp"

namespace tervik::platform {

std::uint16_t screen_sharing_port() {
  const char* v = std::getenv(SCREEN_SHARING_PORT_ENV);
  unsigned port = 0;
  if (v && *v) {
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), port);
    if (ec == std::errc() && *end == '\0' && port >= 1 && port <= 65535) return static_cast<std::uint16_t>(port);
  }
  return SCREEN_SHARING_PORT;
}

bool has_screen_viewer() {
#if defined(__APPLE__)
  return true;
#else
  // /usr/bin/open is another program on other systems, or missing.
  return tool_override(Tool::open).has_value();
#endif
}

void open_screen_viewer(const std::string& url) {
  if (!has_screen_viewer()) {
    fail("there is no Screen Sharing application on this system; point a VNC viewer at {}", url);
  }
  start_tool(tool_path(Tool::open), {url}, SCREEN_VIEWER_START_LIMIT);
}

}  // namespace tervik::platform
