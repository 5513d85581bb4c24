// Screen sharing through the circle: this machine's screen offered to the
// other members as the service "screen", and another member's screen opened
// here through a forward of that service.
//
//     GET    /v1/desktop         -> DesktopShareView
//     POST   /v1/desktop/share   DesktopShareBody (optional) -> DesktopShareView
//     DELETE /v1/desktop/share   -> DesktopShareView
//     POST   /v1/desktop/open    DesktopOpenRequest -> DesktopOpened
//
// The screen itself travels as the platform's VNC stream: sharing registers
// 127.0.0.1:5900 (the Screen Sharing service, core/platform/screen_sharing.hpp)
// under the name "screen" with the protocol "vnc"; opening forwards the other
// machine's "screen" to a local port and hands vnc://127.0.0.1:{port} to the
// platform's viewer. Whether Screen Sharing is on is probed anew on every
// request (a connection to the port within SCREEN_SHARING_PROBE_LIMIT).
//
//     bool on = co_await probe_screen_sharing();
//     DesktopShareView v = co_await desktop_share_state(*daemon);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/control/server.hpp"
#include "core/daemon/daemon.hpp"
#include "core/platform/screen_sharing.hpp"
#include "core/services/views.hpp"
#include "core/util/json_record.hpp"

namespace tervik::daemon {

// The service under which this machine's screen is shared.
inline constexpr const char* SCREEN_SERVICE = "screen";
inline constexpr const char* SCREEN_PROTOCOL = "vnc";
inline constexpr const char* SCREEN_DESCRIPTION = "macOS Screen Sharing";
// How long the probe waits for a connection to the Screen Sharing port.
inline constexpr std::chrono::milliseconds SCREEN_SHARING_PROBE_LIMIT{500};
// Why the screen cannot be shared while nothing answers on the port, in the
// words of the system the daemon runs on.
#if defined(__APPLE__)
inline constexpr const char* SCREEN_SHARING_OFF =
    "Screen Sharing is off on this Mac. Turn it on in System Settings \u2192 General \u2192 Sharing \u2192 "
    "Screen Sharing.";
#else
inline constexpr const char* SCREEN_SHARING_OFF =
    "No screen server answers on 127.0.0.1:5900 on this machine. Start a VNC server on that port to share this "
    "machine's screen.";
#endif

// The optional body of POST /v1/desktop/share.
struct DesktopShareBody {
  std::vector<std::string> allow;  // who may see the screen; empty: the whole circle

  friend bool operator==(const DesktopShareBody&, const DesktopShareBody&) = default;
};
BOOST_DESCRIBE_STRUCT(DesktopShareBody, (), (allow))
TERVIK_JSON_DEFAULTS(DesktopShareBody, allow)

// The body of POST /v1/desktop/open.
struct DesktopOpenRequest {
  std::string machine;  // the machine whose screen to open

  friend bool operator==(const DesktopOpenRequest&, const DesktopOpenRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(DesktopOpenRequest, (), (machine))

// Whether a TCP connection to 127.0.0.1:`port` completes within
// SCREEN_SHARING_PROBE_LIMIT; the connection is closed at once.
boost::asio::awaitable<bool> probe_screen_sharing(std::uint16_t port = platform::screen_sharing_port());

// Screen Sharing on or off (probed on `port`), and whether a service named
// "screen" is registered. Never fails.
boost::asio::awaitable<services::DesktopShareView> desktop_share_state(
    const Daemon& daemon, std::uint16_t port = platform::screen_sharing_port());

// Registers the service "screen" (protocol "vnc") on `port` with `body`'s
// allow list, replacing an earlier one, and gives the new state. Fails with
// SCREEN_SHARING_OFF when nothing answers on the port (nothing is
// registered then), or with the registry's failure.
boost::asio::awaitable<services::DesktopShareView> share_desktop(const std::shared_ptr<Daemon>& daemon,
                                                                 const DesktopShareBody& body,
                                                                 std::uint16_t port = platform::screen_sharing_port());

// Forwards the "screen" of `request.machine` to a local port (reusing a
// forward of it when there is one) and hands vnc://127.0.0.1:{port} to the
// screen viewer. Fails with "that is this machine", "{} does not share its
// screen with this machine" (as far as its last status says), the
// resolution's or the forward's failure, or "opening Screen Sharing: {}"
// (the forward then stays).
boost::asio::awaitable<services::DesktopOpened> open_desktop(const std::shared_ptr<Daemon>& daemon,
                                                             const DesktopOpenRequest& request);

// open_desktop without the viewer: the forward only, with its failures. POST
// /v1/desktop/open does only this on a system without a screen viewer
// (platform::has_screen_viewer), and succeeds.
boost::asio::awaitable<services::DesktopOpened> forward_desktop(const std::shared_ptr<Daemon>& daemon,
                                                                const DesktopOpenRequest& request);

void add_desktop_routes(control::Router& router, std::shared_ptr<Daemon> daemon);

}  // namespace tervik::daemon
