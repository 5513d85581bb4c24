// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/desktop_routes.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/control/json_body.hpp"
#include "core/tunnels/forward.hpp"
#include "core/services/registry.hpp"
#include "core/util/runtime.hpp"
#include "core/util/timeout.hpp"

using tervik::services::DesktopOpened;
using tervik::services::DesktopShareView;
using tervik::services::ExposeRequest;
using tervik::services::ForwardSpec;
using tervik::services::ServiceInfo;

namespace tervik::daemon {

namespace asio = boost::asio;
using asio::ip::tcp;

boost::asio::awaitable<bool> probe_screen_sharing(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  // as_tuple delivers a refused connection as an error code instead of an exception, so a closed
  // port ends in a plain false that callers need not catch.
  auto connect =
      socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::as_tuple(asio::use_awaitable));
  auto result = co_await with_timeout(connect, SCREEN_SHARING_PROBE_LIMIT);
  // No result means that the limit ran out before the connect finished; it counts the same as a
  // refusal.
  if (!result) co_return false;
  auto [ec] = *result;
  co_return !ec;
}

boost::asio::awaitable<DesktopShareView> desktop_share_state(const Daemon& daemon, std::uint16_t port) {
  DesktopShareView view;
  view.screen_sharing_enabled = co_await probe_screen_sharing(port);
  // Read from the registry alone, independent of the probe: a registered screen whose server has
  // since stopped gives shared true with screen_sharing_enabled false.
  view.shared = daemon.services->find_local_service(SCREEN_SERVICE).has_value();
  co_return view;
}

boost::asio::awaitable<DesktopShareView> share_desktop(const std::shared_ptr<Daemon>& daemon,
                                                       const DesktopShareBody& body, std::uint16_t port) {
  if (!co_await probe_screen_sharing(port)) fail("{}", SCREEN_SHARING_OFF);
  ExposeRequest expose{
      SCREEN_SERVICE, port, std::nullopt, std::string(SCREEN_PROTOCOL), std::string(SCREEN_DESCRIPTION), body.allow};
  // Holds the daemon through the caller's shared_ptr, by reference. The coroutine stays suspended
  // while the job below uses expose and resolve, so its frame keeps both alive.
  services::MachineResolver resolve = [&daemon](std::string_view reference) {
    return resolve_machine(*daemon, reference);
  };
  co_await run_blocking([&] { daemon->services->register_service(expose, resolve); });
  // Probes the port a second time, so the reply shows the state after registering. At 500 ms per
  // probe, the two together can wait about a second.
  co_return co_await desktop_share_state(*daemon, port);
}

boost::asio::awaitable<DesktopOpened> forward_desktop(const std::shared_ptr<Daemon>& daemon,
                                                      const DesktopOpenRequest& request) {
  MachineId id = resolve_machine(*daemon, request.machine);
  // Checked before the peer records, so naming this machine gets its own message instead of the
  // one about a screen not being shared.
  if (id == daemon->id()) fail("that is this machine");
  bool shares = daemon->peers.read([&](const std::map<MachineId, PeerRecord>& records) {
    auto it = records.find(id);
    // A machine with no record, or with no status yet, counts as not sharing; the test also keeps
    // the next line from dereferencing an empty status.
    if (it == records.end() || !it->second.status) return false;
    const auto& services = it->second.status->services;
    return std::any_of(services.begin(), services.end(), [](const ServiceInfo& s) { return s.name == SCREEN_SERVICE; });
  });
  if (!shares) fail("{} does not share its screen with this machine", machine_display_name(*daemon, id));

  std::optional<std::uint16_t> port;
  // The first forward of that machine's screen is reused, so opening it again gives the same local
  // port while the forward is listed.
  for (const ForwardSpec& f : daemon->forwards->list_forwards()) {
    if (f.machine == id && f.service == SCREEN_SERVICE) {
      port = f.local_port;
      break;
    }
  }
  if (!port) {
    // No local port is asked for; the one the new forward got is read back from its spec and goes
    // into both the URL and the reply.
    ForwardSpec forward = co_await daemon->forwards->start_forward(id, SCREEN_SERVICE, std::nullopt);
    port = forward.local_port;
  }
  std::string url = fmt::format("vnc://127.0.0.1:{}", *port);
  co_return DesktopOpened{machine_view(*daemon, id), url, *port};
}

boost::asio::awaitable<DesktopOpened> open_desktop(const std::shared_ptr<Daemon>& daemon,
                                                   const DesktopOpenRequest& request) {
  DesktopOpened opened = co_await forward_desktop(daemon, request);
  with_context("opening Screen Sharing", [&] { platform::open_screen_viewer(opened.url); });
  co_return opened;
}

// Each handler holds its own copy of the shared_ptr, so the daemon lives at least as long as the
// router keeps the handler.
void add_desktop_routes(control::Router& router, std::shared_ptr<Daemon> daemon) {
  router.get("/v1/desktop", [daemon](control::Request&) -> boost::asio::awaitable<control::Response> {
    DesktopShareView view = co_await desktop_share_state(*daemon);
    co_return control::Response::json(json::to_json_compact(view));
  });
  router.post("/v1/desktop/share", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    DesktopShareBody body;
    // Without a body the allow list stays empty, so the share is not narrowed to named members.
    if (req.optional_json_body()) body = control::read_json_body<DesktopShareBody>(req);
    DesktopShareView view = co_await share_desktop(daemon, body);
    co_return control::Response::json(json::to_json_compact(view));
  });
  router.del("/v1/desktop/share", [daemon](control::Request&) -> boost::asio::awaitable<control::Response> {
    auto registry = daemon->services;
    // Withdraws the registration only. While the screen server keeps running, the reply has
    // screen_sharing_enabled true and shared false.
    co_await run_blocking([&] { registry->unexpose_service(SCREEN_SERVICE); });
    DesktopShareView view = co_await desktop_share_state(*daemon);
    co_return control::Response::json(json::to_json_compact(view));
  });
  router.post("/v1/desktop/open", [daemon](control::Request& req) -> boost::asio::awaitable<control::Response> {
    auto request = control::read_json_body<DesktopOpenRequest>(req);
    // Without a viewer on this system the forward is what the user gets; the
    // command line names its vnc:// address.
    DesktopOpened opened;
    if (platform::has_screen_viewer()) {
      opened = co_await open_desktop(daemon, request);
    } else {
      opened = co_await forward_desktop(daemon, request);
    }
    co_return control::Response::json(json::to_json_compact(opened));
  });
}

}  // namespace tervik::daemon
