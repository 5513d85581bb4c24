// run_to_end: runs a coroutine on a Runtime from a test's own thread and
// waits until it has ended.
//
//     Runtime rt(2, 2);
//     auto reply = testing::run_to_end(rt, client.get("/v1/status"));
//     testing::run_to_end(rt, [&]() -> boost::asio::awaitable<void> { co_await node->close(); });
//
// The body is an awaitable or a callable that makes one. Its result comes
// back, or what it threw is thrown again. A body still running at the limit
// throws std::runtime_error("timed out"), so a stuck test fails rather than
// holding ctest until its own time limit.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/util/runtime.hpp"

namespace tervik::testing {

namespace run_detail {
template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};
}  // namespace run_detail

template <class Body>
auto run_to_end(Runtime& rt, Body&& body, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto done = [&] {
    if constexpr (run_detail::is_awaitable<std::remove_cvref_t<Body>>::value)
      return boost::asio::co_spawn(rt.executor(), std::forward<Body>(body), boost::asio::use_future);
    else
      return boost::asio::co_spawn(rt.executor(), body(), boost::asio::use_future);
  }();
  if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return done.get();
}

}  // namespace tervik::testing
