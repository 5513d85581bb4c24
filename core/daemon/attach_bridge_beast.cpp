// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/attach_bridge.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/error.hpp"
#include "core/util/spawn.hpp"

using tervik::agents::attach_client_message;
using tervik::agents::ATTACH_OUTPUT_TAG;
using tervik::agents::AttachChannels;
using tervik::agents::AttachClientMessage;
using tervik::agents::AttachDetach;
using tervik::agents::AttachOutput;
using tervik::agents::AttachServerMessage;
using tervik::agents::encode_attach_server_message;

namespace tervik::daemon {

namespace asio = boost::asio;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// What the bridge and the pump share; touched only on the connection's
// strand.
struct PumpState {
  explicit PumpState(control::WebSocket& socket) : ws(&socket) {}
  control::WebSocket* ws;                  // usable while not aborted
  bool aborted = false;                    // the bridge has ended: the pump must not touch `ws`
  bool busy = false;                       // a write or the close is in flight
  asio::cancellation_signal cancel;        // cancels that write
  std::optional<asio::steady_timer> idle;  // the bridge waits on it for the write

  void notify_idle() {
    if (idle) idle->cancel();
  }
};

// Writes the attachment's output to the client, one binary message each,
// then a close frame at its end. Its wait for output cannot be cancelled:
// once the bridge has ended (`aborted`) the pump stays suspended until the
// session's next output or end, then returns without touching the
// connection; it holds the output queue, not the connection.
boost::asio::awaitable<void> pump_attach_output(std::shared_ptr<PumpState> state,
                                                AsyncQueueReceiver<AttachServerMessage> output) {
  try {
    for (;;) {
      auto message = co_await output.recv();
      if (state->aborted) co_return;
      if (!message) break;
      bool sent = true;
      state->busy = true;
      try {
        if (auto* output = std::get_if<AttachOutput>(&*message)) {
          // The tag and the bytes as they stand: output is not copied.
          static constexpr char tag[1] = {ATTACH_OUTPUT_TAG};
          co_await state->ws->write_binary(std::string_view(tag, 1), *output->data);
        } else {
          std::string bytes = encode_attach_server_message(*message);
          co_await state->ws->write_binary(bytes);
        }
      } catch (...) {
        sent = false;
      }
      state->busy = false;
      if (state->aborted) {
        state->notify_idle();
        co_return;
      }
      if (!sent) break;
    }
    state->busy = true;
    try {
      co_await state->ws->close();
    } catch (...) {
    }
    state->busy = false;
    if (state->aborted) state->notify_idle();
  } catch (...) {
    state->busy = false;
    state->notify_idle();
  }
}

// Carries the client's messages into the input queue until its side ends.
boost::asio::awaitable<void> read_client(control::WebSocket& ws, AsyncQueueSender<AttachClientMessage>& input) {
  for (;;) {
    std::optional<control::WebSocket::Message> received;
    try {
      received = co_await ws.read();
    } catch (...) {
      co_return;
    }
    if (!received) co_return;
    if (!received->binary || received->data.empty()) continue;
    // The kind is checked; the bytes after the tag are taken as they came.
    AttachClientMessage message;
    try {
      char tag = received->data.front();
      received->data.erase(0, 1);
      message = attach_client_message(tag, std::move(received->data));
    } catch (const Error&) {
      continue;
    }
    bool detach = std::holds_alternative<AttachDetach>(message);
    if (!co_await input.send(std::move(message))) co_return;
    if (detach) co_return;
  }
}

}  // namespace

boost::asio::awaitable<void> run_attach_bridge(control::WebSocket& ws, AttachChannels channels) {
  auto ex = ws.executor();
  auto state = std::make_shared<PumpState>(ws);
  spawn_cancellable(ex, pump_attach_output(state, std::move(channels.output)), state);

  co_await read_client(ws, channels.input);

  // One more Detach when there is room; dropping the queue's sender ends the
  // attachment's input either way.
  AttachClientMessage detach = AttachDetach{};
  if (!channels.input.closed()) (void)channels.input.try_send(detach);
  channels.input.reset();

  // Stop the pump: a write in flight is cancelled and waited for, so that
  // nothing uses the connection once this returns.
  state->aborted = true;
  if (state->busy) {
    state->idle.emplace(ex, asio::steady_timer::time_point::max());
    state->cancel.emit(asio::cancellation_type::terminal);
    while (state->busy) {
      auto [ec] = co_await state->idle->async_wait(as_tuple_awaitable);
      (void)ec;
    }
  }
}

}  // namespace tervik::daemon
