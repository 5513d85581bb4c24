// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/desktop_routes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tervik::daemon {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<bool> probe_screen_sharing(std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, SCREEN_SHARING_PROBE_LIMIT);
  auto connect = socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                      asio::as_tuple(asio::use_awaitable));
  auto result = co_await (std::move(connect) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() != 0) co_return false;
  auto [ec] = std::get<0>(result);
  co_return !ec;
}

asio::awaitable<DesktopShareView> desktop_share_state(const Daemon& daemon, std::uint16_t port) {
  DesktopShareView view;
  view.screen_sharing_enabled = co_await probe_screen_sharing(port);
  for (const ServiceInfo& s : daemon.services->list()) {
    if (s.name == SCREEN_SERVICE) view.shared = true;
  }
  co_return view;
}

void add_desktop_routes(control::Router& router, std::shared_ptr<Daemon> daemon) {
  router.get("/v1/desktop", [daemon](control::Request&) -> asio::awaitable<control::Response> {
    DesktopShareView view = co_await desktop_share_state(*daemon);
    co_return control::Response::json(json::to_json_compact(view));
  });
}

}  // namespace tervik::daemon
