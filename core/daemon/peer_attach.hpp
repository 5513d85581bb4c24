// Attachments over the peer network: the serving side of the agent_attach
// request, and a peek at a session of another machine.
//
// After the ok reply to an agent_attach request, the stream carries attach
// frames (frame.hpp: a 4-byte big-endian length, then one encoded attach
// message of attach.hpp) both ways until either side ends: viewer messages
// from the asking machine, output and the exit from the serving one. The
// serving side binds the stream to an ordinary local attachment
// (`subscribe_session`), so replay, live output and the viewer count work as
// for a local viewer; a request with a tail is a peek (not counted, no
// resize).
//
//     // serving side, inside the stream handler:
//     co_await serve_agent_attach(daemon, send, recv, request);
//     // asking side:
//     SessionPeek p = co_await peek_remote_session(daemon, machine, "1a2b3c4d", 8192);
//
// `attach_remote_session` is the asking side of a whole attachment: it sends
// the request with `PeerNode::open_peer_exchange`, checks the reply with
// `peer_reply_result` and then writes `attach_frame`s of client messages on
// the send half and reads server messages with `read_attach_frame` from the
// receive half, behind the same two queues as a local attachment:
//
//     AttachChannels ch = co_await attach_remote_session(daemon, ex, laptop, "1a2b3c4d", 120, 36);
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/agents/attach.hpp"
#include "core/agents/attach_async.hpp"
#include "core/agents/session_records.hpp"
#include "core/daemon/daemon.hpp"
#include "core/net/protocol.hpp"
#include "core/net/transport/transport.hpp"

namespace tervik::daemon {

// The frame of one encoded attach message.
std::string attach_frame(std::string_view encoded_message);

// Serves an agent_attach request on its stream: the remote-agent gate, the
// subscription, the ok reply, then attach frames until the session exits,
// the asking side is done or a write fails. Refusals are error replies with
// the outer message ("no session '{}'", the gate's texts).
boost::asio::awaitable<void> serve_agent_attach(std::shared_ptr<Daemon> daemon, transport::SendStream& send,
                                                transport::RecvStream& recv, const RequestAgentAttach& request);

// Attaches a viewer to session `id` of `machine` (another member) with the
// viewer's terminal size. The channels behave as a local attachment's: the
// output ends after the exit or when the stream ends; dropping the input
// sends a detach and ends the stream. Fails with the peer client's failures
// or the peer's refusal text ("no session '{}'", the remote-agent gate).
boost::asio::awaitable<AttachChannels> attach_remote_session(std::shared_ptr<Daemon> daemon,
                                                             boost::asio::any_io_executor ex, const MachineId& machine,
                                                             const std::string& id, std::uint16_t cols,
                                                             std::uint16_t rows);

// A peek at session `id` of `machine` (another member) through an attachment
// with `tail` (at most 4294967295 bytes are asked for): the replay and what
// follows until 300 ms of quiet after some output, the exit or 3 s after
// attaching. Fails with the peer client's failures or the peer's refusal
// text.
boost::asio::awaitable<SessionPeek> peek_remote_session(std::shared_ptr<Daemon> daemon, const MachineId& machine,
                                                        const std::string& id, std::size_t tail);

}  // namespace tervik::daemon
