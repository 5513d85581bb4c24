// sleep_for: a pause of the calling task.
//
// A cancellation ends the pause early and throws Asio's operation_aborted,
// as any Asio wait does. A pause is not a time limit: to bound a wait, use
// with_timeout (timeout.hpp).
//
//     co_await sleep_for(RETRY_DELAY);
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tervik {

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tervik
