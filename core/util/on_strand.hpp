// on_strand: runs a coroutine function on an executor of its own (a strand,
// a thread's I/O context) and resumes the caller on the caller's executor
// with its result; a cancellation of the caller reaches the function.
//
// The cancellation is carried by a signal that the caller's slot handler
// and the spawned coroutine share, so a cancellation that races with the
// completion finds the signal still there. (A plain co_spawn with
// use_awaitable hands the other executor a raw pointer to a signal that
// dies with the completion: a crash when a time limit or an abort hits an
// operation just as it finishes.)
//
//     auto op = [state]() -> boost::asio::awaitable<std::size_t> { co_return state->queued(); };
//     std::size_t n = co_await on_strand(state->strand, std::move(op));
//
// Unlike run_on (run_on.hpp), the caller does not wait for the function to
// end after its own cancellation: it is resumed when the function ends,
// with the function's outcome. Callers keep the lambda in a named local
// first: g++ 12 destroys temporaries captured by value inside a co_await
// expression twice.
#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tervik {

namespace detail {

// The completion signature of a coroutine that gives T.
template <typename T>
struct SpawnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct SpawnSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

template <typename Executor, typename F>
auto on_strand(const Executor& strand, F&& f) {
  namespace asio = boost::asio;
  using Fn = std::decay_t<F>;
  using T = typename std::invoke_result_t<Fn&>::value_type;
  return asio::async_initiate<const asio::use_awaitable_t<>, typename detail::SpawnSignature<T>::type>(
      [strand](auto handler, Fn fn) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto outer = asio::get_associated_cancellation_slot(handler);
        if (outer.is_connected()) {
          outer.assign([strand, signal](asio::cancellation_type type) {
            asio::dispatch(strand, [signal, type] { signal->emit(type); });
          });
        }
        auto caller = asio::get_associated_executor(handler);
        auto done = [handler = std::move(handler), signal](auto&&... results) mutable {
          std::move(handler)(std::forward<decltype(results)>(results)...);
        };
        asio::co_spawn(strand, std::move(fn),
                       asio::bind_cancellation_slot(signal->slot(), asio::bind_executor(caller, std::move(done))));
      },
      asio::use_awaitable, std::forward<F>(f));
}

}  // namespace tervik
