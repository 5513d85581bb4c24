#include "core/platform/screen_sharing.hpp"

#include "core/platform/tools.hpp"
#include "core/util/error.hpp"

namespace tervik::platform {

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
