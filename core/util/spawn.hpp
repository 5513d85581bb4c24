// spawn_cancellable: a task of its own that its owner can cancel.
//
// The task runs on `ex` with its cancellation slot bound to `owner->cancel`
// (an asio::cancellation_signal); emitting that signal, on the task's
// executor, cancels what the task waits on. The task's cancellation state
// lives in the signal until the task has fully ended, which is later than
// the end of its body: a task that ends without ever suspending is resumed
// once more afterwards. So the task's completion handler holds `owner`,
// and the signal outlives every use of it even when the owner's other
// holders (the caller, the task's own frame) have let go.
//
//     auto state = std::make_shared<PumpState>(ws);   // has `cancel`
//     spawn_cancellable(ex, pump(state), state);
//     ...
//     state->cancel.emit(asio::cancellation_type::terminal);
#pragma once

#include <exception>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

namespace tervik {

// Runs `task` on `ex`, cancellable through `signal`, which `keep` holds:
// `keep` is kept until the task has ended. Failures of the task are dropped.
template <class Executor, class Keep>
void spawn_cancellable(const Executor& ex, boost::asio::awaitable<void> task, boost::asio::cancellation_signal& signal,
                       std::shared_ptr<Keep> keep) {
  boost::asio::co_spawn(
      ex, std::move(task),
      boost::asio::bind_cancellation_slot(signal.slot(), [keep = std::move(keep)](std::exception_ptr) {}));
}

// Runs `task` on `ex`, cancellable through `owner->cancel`; `owner` is kept
// until the task has ended. Failures of the task are dropped.
template <class Executor, class Owner>
void spawn_cancellable(const Executor& ex, boost::asio::awaitable<void> task, const std::shared_ptr<Owner>& owner) {
  spawn_cancellable(ex, std::move(task), owner->cancel, owner);
}

}  // namespace tervik
