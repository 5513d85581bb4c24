// The attach bridge: one attach WebSocket joined to one attachment.
//
// After the upgrade the bridge reads the client's binary messages, decodes
// each as an AttachClientMessage and hands it to the attachment's input
// queue (a message that does not decode is dropped; text, ping and pong
// messages are ignored); a Detach, a close, the end of the stream or a
// receive error ends it. Meanwhile a pump task writes every
// AttachServerMessage of the attachment's output as one binary message, in
// order, each written before the next is taken; when the output ends (after
// the Exit) it sends a close frame. When the bridge ends it offers one more
// Detach, stops the pump and lets the attachment go: the session keeps
// running and the viewer is uncounted.
//
//     co_return [channels](WebSocket& ws) -> boost::asio::awaitable<void> {
//       co_await run_attach_bridge(ws, std::move(*channels));
//     };
//
// Flow control comes from the attachment's bounded queues: a client that
// types faster than the session reads stops being read, and a slow client
// loses output (in the attachment) rather than slowing the session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/agents/attach_async.hpp"
#include "core/control/websocket.hpp"

namespace tervik::daemon {

// Relays between `ws` and `channels` until the client's side ends; returns
// without throwing. Runs on `ws`'s executor.
boost::asio::awaitable<void> run_attach_bridge(control::WebSocket& ws, agents::AttachChannels channels);

}  // namespace tervik::daemon
