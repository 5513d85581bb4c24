// block_on: runs a task on an executor and blocks the calling thread until
// it has ended: its value, or its failure rethrown.
//
// For a thread outside the async threads that must wait for async work: a
// job of the blocking pool, a thread of its own, a program's main. Never
// call it on a thread that runs `ex` (it would wait for itself).
//
//     auto wait = node->wait_online(limit);
//     bool online = block_on(Runtime::current().executor(), std::move(wait));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace tervik {

template <class Executor, class T>
T block_on(const Executor& ex, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

}  // namespace tervik
