// Screen Sharing: the platform's screen server and the viewer that shows
// another machine's screen.
//
// On macOS the Screen Sharing service is a VNC server on 127.0.0.1:5900,
// running while the user has it turned on in System Settings, and `open`
// with a vnc:// URL starts the Screen Sharing application. Other systems
// have no such pair: whatever VNC server listens on the port is shared just
// the same, but there is nothing to start for a vnc:// URL unless Tool::open
// is pointed at a program (tests do that).
//
//     if (has_screen_viewer()) open_screen_viewer("vnc://127.0.0.1:50123");   // returns once it starts
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tervik::platform {

// The port of the Screen Sharing service on 127.0.0.1.
inline constexpr std::uint16_t SCREEN_SHARING_PORT = 5900;
// Where tests put a stand-in screen server on a free port of their own.
inline constexpr const char* SCREEN_SHARING_PORT_ENV = "TERVIK_SCREEN_SHARING_PORT";

// The port the screen server is looked for on: SCREEN_SHARING_PORT, or the
// port in SCREEN_SHARING_PORT_ENV when it holds one (1-65535).
std::uint16_t screen_sharing_port();
// How long the viewer's starter (`open`) may run before it is killed.
inline constexpr std::chrono::seconds SCREEN_VIEWER_START_LIMIT{60};

// Whether this system has a program that opens vnc:// URLs: always on macOS,
// elsewhere only while Tool::open is overridden.
bool has_screen_viewer();

// Starts the viewer with `url` as its only argument and returns without
// waiting for it to finish. Throws the start failure unchanged; on a system
// without a viewer "there is no Screen Sharing application on this system;
// point a VNC viewer at {url}".
void open_screen_viewer(const std::string& url);

}  // namespace tervik::platform
