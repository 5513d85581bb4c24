// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/attach_bridge.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/util/error.hpp"

namespace tervik::daemon {

namespace asio = boost::asio;

namespace {

using boost::system::error_code;
// The pump's source of output. Unlike the attachment's queue, a wait on it
// can be cancelled, so the pump can be stopped while the session is quiet.
using OutputChannel = asio::experimental::concurrent_channel<void(error_code, AttachServerMessage)>;

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Moves the attachment's output into `channel`, one message at a time
// (each send waits until the pump has taken it); closes it at the end. Ends
// at the end of the output or once the channel is closed; it holds no part
// of the connection, so it may outlive it until the session's next output.
asio::awaitable<void> forward_output(AsyncQueueReceiver<AttachServerMessage> output,
                                     std::shared_ptr<OutputChannel> channel) {
  while (auto message = co_await output.recv()) {
    auto [ec] = co_await channel->async_send(error_code{}, std::move(*message), as_tuple_awaitable);
    if (ec) break;
  }
  channel->close();
}

// Writes the output to the client; after its end a close frame. Then waits
// to be cancelled, so that only the client's side ends the relay.
asio::awaitable<void> pump_attach_output(control::WebSocket& ws, std::shared_ptr<OutputChannel> channel) {
  try {
    for (;;) {
      auto [ec, message] = co_await channel->async_receive(as_tuple_awaitable);
      if (ec) break;
      std::string bytes = encode_attach_server_message(message);
      co_await ws.write_binary(bytes);
    }
  } catch (...) {
    // A failed send ends the pump.
  }
  try {
    co_await ws.close();
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(as_tuple_awaitable);
  } catch (...) {
  }
}

// Carries the client's messages into the input queue until its side ends.
asio::awaitable<void> read_client(control::WebSocket& ws, AsyncQueueSender<AttachClientMessage>& input) {
  for (;;) {
    std::optional<control::WebSocket::Message> received;
    try {
      received = co_await ws.read();
    } catch (...) {
      co_return;
    }
    if (!received) co_return;
    if (!received->binary) continue;
    AttachClientMessage message;
    try {
      message = decode_attach_client_message(received->data);
    } catch (const Error&) {
      continue;
    }
    bool detach = std::holds_alternative<AttachDetach>(message);
    if (!co_await input.send(std::move(message))) co_return;
    if (detach) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_attach_bridge(control::WebSocket& ws, AttachChannels channels) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = ws.executor();
  auto channel = std::make_shared<OutputChannel>(ex, 0);
  asio::co_spawn(ex, forward_output(std::move(channels.output), channel), asio::detached);

  try {
    co_await (read_client(ws, channels.input) || pump_attach_output(ws, channel));
  } catch (...) {
  }

  // One more Detach when there is room; dropping the queue's sender ends the
  // attachment's input either way.
  AttachClientMessage detach = AttachDetach{};
  if (!channels.input.closed()) (void)channels.input.try_send(detach);
  channels.input.reset();
  channel->close();
}

}  // namespace tervik::daemon
