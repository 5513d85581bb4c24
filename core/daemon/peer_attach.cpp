// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/peer_attach.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/agents/attach_async.hpp"
#include "core/daemon/daemon_gates.hpp"
#include "core/daemon/gates.hpp"
#include "core/net/frame.hpp"
#include "core/net/node.hpp"
#include "core/util/ansi.hpp"
#include "core/util/runtime.hpp"
#include "core/util/text.hpp"
#include "core/util/timeout.hpp"

namespace tervik::daemon {

namespace asio = boost::asio;

std::string attach_frame(std::string_view encoded_message) { return net::encode_frame(encoded_message); }

namespace {

// What the serving loop and the stream's reader share.
struct AttachReader {
  explicit AttachReader(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // emitted on `strand` only
  std::atomic<bool> done{false};
};

// Forwards the viewer's messages from the stream into the attachment; at
// the end (of the stream, a bad frame or cancellation) one detach follows.
asio::awaitable<void> read_attach_client_stream(std::shared_ptr<AttachReader> reader, transport::RecvStream recv,
                                                AsyncQueueSender<AttachClientMessage> input) {
  try {
    for (;;) {
      auto frame = co_await net::read_attach_frame(recv);
      if (!frame) break;
      AttachClientMessage message = decode_attach_client_message(*frame);
      bool detach = std::holds_alternative<AttachDetach>(message);
      if (!co_await input.send(std::move(message)) || detach) break;
    }
  } catch (...) {
    // Any end of the stream ends the input side.
  }
  try {
    AttachClientMessage bye = AttachDetach{};
    input.try_send(bye);
  } catch (...) {
  }
  reader->done = true;
}

}  // namespace

asio::awaitable<void> serve_agent_attach(std::shared_ptr<Daemon> d, transport::SendStream& send,
                                         transport::RecvStream& recv, const RequestAgentAttach& request) {
  std::optional<Error> refusal = gate_outcome([&] { ensure_accepts_remote_agents(*d); });
  std::optional<AttachChannels> channels;
  if (!refusal) {
    try {
      std::optional<std::size_t> tail;
      if (request.tail) tail = static_cast<std::size_t>(*request.tail);
      channels.emplace(
          subscribe_session(*d->sessions, Runtime::current().executor(), request.id, request.cols, request.rows, tail));
    } catch (...) {
      refusal = current_error();
    }
  }
  if (refusal) {
    Response refused = error_response(*refusal);
    co_await net::write_response_frame(send, refused);
    try {
      co_await send.finish();
      auto delivered = send.acknowledged();
      co_await with_timeout(delivered, std::chrono::seconds(30));
    } catch (...) {
    }
    co_return;
  }
  Response ok{ResponseOk{}};
  co_await net::write_response_frame(send, ok);

  auto reader = std::make_shared<AttachReader>(Runtime::current().executor());
  asio::co_spawn(reader->strand,
                 read_attach_client_stream(reader, std::move(recv), std::move(channels->input)),
                 asio::bind_cancellation_slot(reader->cancel.slot(), asio::detached));
  for (;;) {
    auto message = co_await channels->output.recv();
    if (!message) break;
    bool exit = std::holds_alternative<AttachExit>(*message);
    std::string frame = attach_frame(encode_attach_server_message(*message));
    try {
      co_await send.write_all(std::string_view(frame));
    } catch (...) {
      break;
    }
    if (exit || reader->done) break;
  }
  asio::post(reader->strand, [reader] { reader->cancel.emit(asio::cancellation_type::terminal); });
  try {
    co_await send.finish();
  } catch (...) {
  }
}

namespace {

// The viewer's messages into the stream, a detach when the viewer is gone,
// then the end of the stream.
asio::awaitable<void> write_remote_input(transport::SendStream send, AsyncQueueReceiver<AttachClientMessage> input) {
  try {
    bool detached = false;
    while (auto message = co_await input.recv()) {
      detached = std::holds_alternative<AttachDetach>(*message);
      std::string frame = attach_frame(encode_attach_client_message(*message));
      co_await send.write_all(std::string_view(frame));
      if (detached) break;
    }
    if (!detached) {
      std::string bye = attach_frame(encode_attach_client_message(AttachDetach{}));
      co_await send.write_all(std::string_view(bye));
    }
    co_await send.finish();
  } catch (...) {
    // A stream that fails ends the attachment from the reading side.
  }
}

// The serving machine's messages into the output queue, until the exit, the
// end of the stream or a bad frame; the queue ends with this task.
asio::awaitable<void> read_remote_output(transport::RecvStream recv, AsyncQueueSender<AttachServerMessage> output) {
  try {
    for (;;) {
      auto frame = co_await net::read_attach_frame(recv);
      if (!frame) break;
      AttachServerMessage message = decode_attach_server_message(*frame);
      bool exit = std::holds_alternative<AttachExit>(message);
      if (!co_await output.send(std::move(message)) || exit) break;
    }
  } catch (...) {
    // Any end of the stream ends the output.
  }
}

}  // namespace

asio::awaitable<AttachChannels> attach_remote_session(std::shared_ptr<Daemon> d, asio::any_io_executor ex,
                                                      const MachineId& machine, const std::string& id,
                                                      std::uint16_t cols, std::uint16_t rows) {
  RequestAgentAttach attach;
  attach.id = id;
  attach.cols = cols;
  attach.rows = rows;
  Request request{attach};
  net::PeerExchange x = co_await d->node->open_peer_exchange(machine, request);
  peer_reply_result(x.response);
  auto [input_tx, input_rx] = make_async_queue<AttachClientMessage>(LOCAL_ATTACH_INPUT_QUEUE);
  auto [output_tx, output_rx] = make_async_queue<AttachServerMessage>(LOCAL_ATTACH_OUTPUT_QUEUE);
  asio::co_spawn(ex, write_remote_input(std::move(x.send), std::move(input_rx)), asio::detached);
  asio::co_spawn(ex, read_remote_output(std::move(x.recv), std::move(output_tx)), asio::detached);
  co_return AttachChannels{std::move(input_tx), std::move(output_rx)};
}

asio::awaitable<SessionPeek> peek_remote_session(std::shared_ptr<Daemon> d, const MachineId& machine,
                                                 const std::string& id, std::size_t tail) {
  RequestAgentAttach attach;
  attach.id = id;
  attach.tail = static_cast<std::uint32_t>(std::min<std::size_t>(tail, std::numeric_limits<std::uint32_t>::max()));
  Request request{attach};
  net::PeerExchange x = co_await d->node->open_peer_exchange(machine, request);
  peer_reply_result(x.response);

  using Clock = std::chrono::steady_clock;
  SessionPeek peek;
  std::string collected;
  auto deadline = Clock::now() + PEEK_FIRST_OUTPUT_WAIT;
  for (;;) {
    auto limit = collected.empty() ? Clock::duration(deadline - Clock::now()) : Clock::duration(PEEK_QUIET_TIME);
    if (limit <= Clock::duration::zero()) break;
    std::optional<std::optional<std::string>> frame;
    try {
      auto read = net::read_attach_frame(x.recv);
      frame = co_await with_timeout(read, limit);
    } catch (...) {
      break;
    }
    if (!frame || !*frame) break;
    AttachServerMessage message;
    try {
      message = decode_attach_server_message(**frame);
    } catch (...) {
      break;
    }
    if (auto* out = std::get_if<AttachOutput>(&message)) {
      collected += *out->data;
      if (Clock::now() >= deadline) break;
    } else {
      peek.exited = true;
      peek.exit_code = std::get<AttachExit>(message).code;
      break;
    }
  }
  try {
    std::string bye = attach_frame(encode_attach_client_message(AttachDetach{}));
    co_await x.send.write_all(std::string_view(bye));
    co_await x.send.finish();
  } catch (...) {
  }
  if (collected.size() > tail) collected.erase(0, collected.size() - tail);
  peek.text = strip_ansi(to_valid_utf8(collected));
  co_return peek;
}

}  // namespace tervik::daemon
