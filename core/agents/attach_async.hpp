// Async access to sessions for attach tasks.
//
// The session threads are plain threads; viewers run as async tasks. These
// two calls join them without blocking an async thread: `async_receive`
// waits for the next broadcast message (the sending thread wakes the task
// through its executor), and `async_write_pty` writes into the terminal what
// it takes at once and leaves the rest to the session's writer, resuming
// when that write has ended (an agent that stops reading must never stall
// the async threads or hold a thread of the blocking pool).
//
//     for (;;) {
//       auto r = co_await async_receive(attachment.output());
//       if (r.outcome == OutputReceiver::Outcome::closed) break;
//       co_await send_to_viewer(*r.message);
//     }
//     co_await async_write_pty(attachment.session(), "y\r");
//
// `subscribe_session` is the whole local attachment: it subscribes a viewer
// and runs two tasks, one forwarding the replay and the live output into a
// bounded output queue, one applying the viewer's messages from a bounded
// input queue (writes in order, through `async_write_pty`):
//
//     AttachChannels ch = subscribe_session(*manager, ex, id, 120, 36, std::nullopt);
//     co_await ch.input.send(AttachInput{"ls\r"});
//     while (auto m = co_await ch.output.recv()) show(*m);
//
// A task waiting in `async_receive` resumes at the next message or when the
// broadcast ends (the session is released); it does not take part in Asio
// cancellation.
#pragma once

#include <memory>
#include <string>

#include "core/agents/attach_queue.hpp"
#include "core/agents/session.hpp"
#include "core/util/runtime.hpp"

namespace tervik::agents {

// The next message of `receiver` (message or closed), waiting without
// holding a thread. `receiver` must outlive the wait.
boost::asio::awaitable<OutputReceiver::Received> async_receive(OutputReceiver& receiver);

// Writes `bytes` into the session's terminal without blocking a thread:
// what the terminal takes at once is written here, the rest by the
// session's writer; its failure (refused, stalled, hung up, ended) is
// rethrown here.
boost::asio::awaitable<void> async_write_pty(std::shared_ptr<Session> session, std::string bytes);

// Queue capacities of a local attachment.
constexpr std::size_t LOCAL_ATTACH_OUTPUT_QUEUE = 512;  // messages
constexpr std::size_t LOCAL_ATTACH_INPUT_QUEUE = 256;   // messages

// The two queues of one attachment. Dropping every copy of `input` counts
// as a detach; `output` ends after the exit or when the session goes away.
struct AttachChannels {
  AsyncQueueSender<AttachClientMessage> input;
  AsyncQueueReceiver<AttachServerMessage> output;
};

// Attaches a viewer to a session of this machine (see SessionManager::
// subscribe for the replay, resize and viewer count) and starts its two
// tasks on `ex`. Fails with "no session '{}'".
AttachChannels subscribe_session(SessionManager& manager, asio::any_io_executor ex, const std::string& id,
                                 std::uint16_t cols, std::uint16_t rows, std::optional<std::size_t> tail);

}  // namespace tervik::agents
