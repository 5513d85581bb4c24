// Session operations: start, input, stop, peek and attach, each written once
// for a session of this machine or of another member of the circle.
//
// `machine` says where the session runs. This machine's own id serves the
// operation from the daemon's SessionManager; any other member's goes over
// the peer network (agent_start, agent_input, agent_stop, agent_attach),
// and the member's refusal comes back unchanged as the failure's text. The
// control routes call these with the machine their path names; the peer
// handlers, serving a member's request once the remote-agent gate let it
// through, call them with this machine.
//
//     MachineId laptop = resolve_machine(*daemon, "laptop");
//     SessionInfo s = co_await start_session_on(daemon, laptop, start, daemon->id());
//     co_await send_session_input(daemon, laptop, s.id, "ls\r");
//     SessionPeek p = co_await peek_session_on(daemon, laptop, s.id, 8192);
//     AttachChannels ch = co_await attach_session_on(daemon, ex, laptop, s.id, 120, 36, std::nullopt);
//     co_await stop_session_on(daemon, laptop, s.id);
//
// Nothing here blocks an async thread: a start and a local peek run on the
// blocking pool, and input is written through the session's writer
// (`async_write_pty`, on the machine that runs the session), which holds no
// thread while the terminal is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/agents/attach_async.hpp"
#include "core/agents/session_records.hpp"
#include "core/daemon/daemon.hpp"

namespace tervik::daemon {

// Starts a session on `machine`. `started_by` is the machine that asks: this
// one for its own user, the member whose request is served here (another
// member records this machine as the starter). Fails with the manager's
// failures ("unknown agent '{}'", ...) or the member's refusal and the peer
// client's failures.
boost::asio::awaitable<agents::SessionInfo> start_session_on(std::shared_ptr<Daemon> daemon, const MachineId& machine,
                                                             const agents::StartAgent& start,
                                                             const MachineId& started_by);

// Types `bytes` into session `id` on `machine`, unchanged. Fails with "no
// session '{}'", the session writer's failures or the member's refusal.
boost::asio::awaitable<void> send_session_input(std::shared_ptr<Daemon> daemon, const MachineId& machine,
                                                const std::string& id, std::string bytes);

// Hangs session `id` on `machine` up; the exit follows. Fails with "no
// session '{}'", "stopping session: {}" or the member's refusal.
boost::asio::awaitable<void> stop_session_on(std::shared_ptr<Daemon> daemon, const MachineId& machine,
                                             const std::string& id);

// A look at the recent output of session `id` on `machine`: the last `tail`
// bytes of the replay and what follows until 300 ms of quiet after some
// output, the exit or 3 s. Fails with "no session '{}'" (before any wait)
// or like attach_session_on.
boost::asio::awaitable<agents::SessionPeek> peek_session_on(std::shared_ptr<Daemon> daemon, const MachineId& machine,
                                                            const std::string& id, std::size_t tail);

// Attaches a viewer to session `id` on `machine`: a local attachment
// (`subscribe_session`) or one over a peer stream (peer_attach.hpp), with
// the same two queues either way. `cols` and `rows` of 0 give no size; with
// a `tail` only that many bytes are replayed and the viewer is not counted.
// The attachment's tasks run on `ex`. Fails with "no session '{}'", or the
// member's refusal and the peer client's failures.
boost::asio::awaitable<agents::AttachChannels> attach_session_on(std::shared_ptr<Daemon> daemon,
                                                                 boost::asio::any_io_executor ex,
                                                                 const MachineId& machine, const std::string& id,
                                                                 std::uint16_t cols, std::uint16_t rows,
                                                                 std::optional<std::size_t> tail);

}  // namespace tervik::daemon
