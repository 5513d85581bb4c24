// Async access to sessions for attach tasks.
//
// The session threads are plain threads; viewers run as async tasks. These
// two calls join them without blocking an async thread: `async_receive`
// waits for the next broadcast message (the sending thread wakes the task
// through its executor), and `async_write_pty` writes into the terminal on
// the blocking pool, since a write blocks while the terminal's input buffer
// is full (an agent that stops reading must never stall the async threads).
//
//     for (;;) {
//       auto r = co_await async_receive(attachment.output());
//       if (r.outcome == OutputReceiver::Outcome::closed) break;
//       co_await send_to_viewer(*r.message);
//     }
//     co_await async_write_pty(attachment.session(), "y\r");
//
// A task waiting in `async_receive` resumes at the next message or when the
// broadcast ends (the session is released); it does not take part in Asio
// cancellation.
#pragma once

#include <memory>
#include <string>

#include "core/agents/session.hpp"
#include "core/util/runtime.hpp"

namespace tervik {

// The next message of `receiver` (message or closed), waiting without
// holding a thread. `receiver` must outlive the wait.
asio::awaitable<OutputReceiver::Received> async_receive(OutputReceiver& receiver);

// `session->write_pty(bytes)` on `pool`; its failure is rethrown here.
asio::awaitable<void> async_write_pty(asio::thread_pool& pool, std::shared_ptr<Session> session,
                                      std::string bytes);

// The same on the current runtime's blocking pool.
asio::awaitable<void> async_write_pty(std::shared_ptr<Session> session, std::string bytes);

}  // namespace tervik
