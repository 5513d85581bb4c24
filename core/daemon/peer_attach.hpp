// Attachments over the peer network: a viewer on this machine attached to a
// session of another member, and the serving side of such an attachment.
//
// The asking machine opens one stream for the attachment and sends the
// agent_attach request on it; after the ok reply the same stream carries
// attach frames (frame.hpp: a 4-byte big-endian length, then one encoded
// attach message of attach.hpp) both ways until either side ends: viewer
// messages from the asking machine, output and the exit from the serving
// one. The serving side binds the stream to an ordinary local attachment
// (`subscribe_session`), so replay, live output and the viewer count work as
// for a local viewer; a request with a tail is a peek (not counted, no
// resize). On the asking side the attachment looks like a local one: the
// same two queues, so the attach WebSocket need not know where the session
// runs. The asking side only relays: of each frame it checks the length
// (ATTACH_FRAME_LIMIT) and the message's tag, and passes the bytes after
// the tag on as they came (an empty frame or an unknown kind ends the
// output; the exit ends the stream); each message of the viewer is framed
// in one buffer as it stands.
//
//     // asking side: the queues of a viewer of session 1a2b3c4d on `laptop`
//     AttachChannels ch = co_await attach_remote_session(daemon, ex, laptop, "1a2b3c4d", 120, 36, std::nullopt);
//     co_await ch.input.send(AttachInput{"ls\r"});
//     while (auto m = co_await ch.output.recv()) show(*m);
//     // serving side, inside the stream handler:
//     co_await serve_agent_attach(daemon, send, recv, request);
//     // a peek at a session of another machine:
//     SessionPeek p = co_await peek_remote_session(daemon, laptop, "1a2b3c4d", 8192);
//
// Nothing waits on the other machine without a bound. Setting up (dial,
// request, reply) is limited to REMOTE_ATTACH_SETUP_LIMIT. Once the viewer
// has left, the asking side reads the end of the stream for at most
// REMOTE_ATTACH_DRAIN_LIMIT; the serving side ends the attachment as soon as
// the asking side's half of the stream has ended (so an idle session keeps
// no stream open for a departed viewer). A viewer that takes no output for
// STALLED_VIEWER_LIMIT while its queue is full loses output from then on
// (until it takes some again) instead of leaving the stream unread, which
// would hold up the connection's other streams. Closing the connection (the
// daemon's stop, a member's removal) ends both directions at once: the
// viewer sees the end of its output.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/agents/attach.hpp"
#include "core/agents/attach_async.hpp"
#include "core/agents/session_records.hpp"
#include "core/daemon/daemon.hpp"
#include "core/net/protocol.hpp"
#include "core/net/transport/transport.hpp"

namespace tervik::daemon {

// Queue capacities of an attachment to a session of another machine.
constexpr std::size_t REMOTE_ATTACH_OUTPUT_QUEUE = 256;  // messages
constexpr std::size_t REMOTE_ATTACH_INPUT_QUEUE = 256;   // messages

// Limit on setting up an attachment to another machine: the dial (and its
// one retry), the request and the reply.
inline constexpr std::chrono::seconds REMOTE_ATTACH_SETUP_LIMIT{30};
// How long the asking side still waits for the end of the stream once the
// viewer's input has ended (after a detach).
inline constexpr std::chrono::seconds REMOTE_ATTACH_DRAIN_LIMIT{5};
// How long the asking side waits for a viewer whose output queue is full
// before it drops output for it.
inline constexpr std::chrono::seconds STALLED_VIEWER_LIMIT{2};

// The failure of a setup that ran out of time; {} is the machine's short id.
inline constexpr const char* REMOTE_ATTACH_TIMED_OUT = "timed out attaching to a session of {}";

// The frame of one encoded attach message.
std::string attach_frame(std::string_view encoded_message);

// Attaches a viewer to session `id` of `machine` (another member): the
// agent_attach request with `cols`, `rows` (0 for no size) and `tail` (none
// for a counted viewer; at most 4294967295 bytes are asked for), then the
// two tasks that carry the attach frames, on the thread of the stream's
// connection (the queues lead to the viewer on `ex`). Fails with the peer
// client's failures, REMOTE_ATTACH_TIMED_OUT, or the member's refusal text
// ("no session '{}'", its remote-agent gate).
boost::asio::awaitable<agents::AttachChannels> attach_remote_session(std::shared_ptr<Daemon> daemon,
                                                                     boost::asio::any_io_executor ex,
                                                                     const MachineId& machine, const std::string& id,
                                                                     std::uint16_t cols, std::uint16_t rows,
                                                                     std::optional<std::size_t> tail);

// Serves an agent_attach request on its stream: the remote-agent gate, the
// subscription, the ok reply, then attach frames until the session exits,
// the asking side's half ends or a write fails. Refusals are error replies
// with the outer message ("no session '{}'", the gate's texts).
boost::asio::awaitable<void> serve_agent_attach(std::shared_ptr<Daemon> daemon, transport::SendStream& send,
                                                transport::RecvStream& recv, const net::RequestAgentAttach& request);

// A peek at session `id` of `machine` (another member) through an attachment
// with `tail` (at most 4294967295 bytes are asked for): the replay and what
// follows until 300 ms of quiet after some output, the exit or 3 s after
// attaching. Fails like attach_remote_session.
boost::asio::awaitable<agents::SessionPeek> peek_remote_session(std::shared_ptr<Daemon> daemon,
                                                                const MachineId& machine, const std::string& id,
                                                                std::size_t tail);

}  // namespace tervik::daemon
