// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/peer_attach.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/agents/attach_async.hpp"
#include "core/daemon/daemon_gates.hpp"
#include "core/daemon/gates.hpp"
#include "core/daemon/session_ops.hpp"
#include "core/net/frame.hpp"
#include "core/net/node.hpp"
#include "core/util/ansi.hpp"
#include "core/util/run_on.hpp"
#include "core/util/runtime.hpp"
#include "core/util/spawn.hpp"
#include "core/util/text.hpp"
#include "core/util/timeout.hpp"

using tervik::net::peer_reply_result;
using tervik::net::RequestAgentAttach;
using tervik::net::ResponseOk;

using tervik::agents::append_attach_client_message;
using tervik::agents::append_attach_server_message;
using tervik::agents::attach_client_message;
using tervik::agents::attach_server_message;
using tervik::agents::AttachChannels;
using tervik::agents::AttachClientMessage;
using tervik::agents::AttachDetach;
using tervik::agents::AttachExit;
using tervik::agents::AttachOutput;
using tervik::agents::AttachServerMessage;
using tervik::agents::PEEK_FIRST_OUTPUT_WAIT;
using tervik::agents::PEEK_QUIET_TIME;
using tervik::agents::SessionPeek;

namespace tervik::daemon {

namespace asio = boost::asio;

std::string attach_frame(std::string_view encoded_message) { return net::encode_frame(encoded_message); }

namespace {

// The frame of one message, built in one buffer: the header, then the
// message's binary form as `append` writes it.
template <class Message>
std::string message_frame(const Message& message, void (*append)(std::string&, const Message&)) {
  std::string frame(net::FRAME_HEADER_BYTES, '\0');
  append(frame, message);
  auto header = net::frame_header(static_cast<std::uint32_t>(frame.size() - net::FRAME_HEADER_BYTES));
  std::copy(header.begin(), header.end(), frame.begin());
  return frame;
}

std::string client_frame(const AttachClientMessage& message) {
  return message_frame(message, &append_attach_client_message);
}

std::string server_frame(const AttachServerMessage& message) {
  return message_frame(message, &append_attach_server_message);
}

using Clock = std::chrono::steady_clock;

// The largest tail the request carries.
constexpr std::size_t REQUEST_TAIL_LIMIT = std::numeric_limits<std::uint32_t>::max();  // bytes

RequestAgentAttach attach_request(const std::string& id, std::uint16_t cols, std::uint16_t rows,
                                  std::optional<std::size_t> tail) {
  RequestAgentAttach attach;
  attach.id = id;
  attach.cols = cols;
  attach.rows = rows;
  if (tail) attach.tail = static_cast<std::uint32_t>(std::min(*tail, REQUEST_TAIL_LIMIT));
  return attach;
}

// Sends the request on a new stream and checks the reply, within
// REMOTE_ATTACH_SETUP_LIMIT; the stream's halves once the member accepted.
boost::asio::awaitable<net::PeerExchange> open_attach_exchange(std::shared_ptr<Daemon> d, const MachineId& machine,
                                                               const RequestAgentAttach& attach) {
  net::Request request{attach};
  std::shared_ptr<net::PeerNode> node = d->node;
  auto exchange = node->open_peer_exchange(machine, request);
  std::optional<net::PeerExchange> x = co_await with_timeout(exchange, REMOTE_ATTACH_SETUP_LIMIT);
  if (!x) throw Error(fmt::format(fmt::runtime(REMOTE_ATTACH_TIMED_OUT), machine.short_id()));
  peer_reply_result(std::move(x->response));
  co_return std::move(*x);
}

// ---- the asking side ----

// What the two tasks of one attachment to another machine share.
struct RemoteAttach {
  explicit RemoteAttach(const asio::any_io_executor& ex) : executor(ex) {}
  // Where both tasks run: the one thread of the stream's connection, so that
  // each read and write of the stream is a call there rather than a hop to
  // that thread and back; only the hand-off to and from the viewer crosses
  // threads.
  asio::any_io_executor executor;
  asio::cancellation_signal cancel;  // of read_attach_stream; emitted on `executor` only
  std::atomic<bool> done{false};     // read_attach_stream has ended
};

// Puts `message` into the viewer's queue: at once when there is room, else
// after waiting for room until STALLED_VIEWER_LIMIT has passed; a viewer that
// made none by then (`stalled`) has this and every further message dropped
// while its queue stays full. False once the viewer is gone.
boost::asio::awaitable<bool> deliver(AsyncQueueSender<AttachServerMessage>& out, AttachServerMessage& message,
                                     bool& stalled) {
  if (out.try_send(message)) {
    stalled = false;
    co_return true;
  }
  if (out.closed()) co_return false;
  if (stalled) co_return true;
  auto deadline = Clock::now() + STALLED_VIEWER_LIMIT;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    if (out.try_send(message)) co_return true;
    if (out.closed()) co_return false;
    if (Clock::now() >= deadline) {
      stalled = true;
      co_return true;
    }
    // Woken by room, the viewer's end or the timer (a late wake of an
    // earlier round only makes the loop look again).
    auto waiting = detail::suspend_until_woken([&out, &timer](std::function<void()> wake) {
      if (!out.wait_for_room(wake)) return false;
      timer.async_wait([wake](const boost::system::error_code&) { wake(); });
      return true;
    });
    co_await std::move(waiting);
  }
}

// The member's messages from the stream into the viewer's output queue,
// until the exit, the end of the stream, a bad frame, the viewer's end or
// cancellation (REMOTE_ATTACH_DRAIN_LIMIT after the viewer left).
boost::asio::awaitable<void> read_attach_stream(std::shared_ptr<RemoteAttach> shared, transport::RecvStream recv,
                                                AsyncQueueSender<AttachServerMessage> out) {
  bool stalled = false;
  net::AttachFrameReader frames(recv);
  try {
    for (;;) {
      // Only the tag is looked at: output's bytes are passed on as they
      // came, the exit ends the stream.
      auto frame = co_await frames.next_split();
      if (!frame) break;
      AttachServerMessage message = attach_server_message(frame->first, std::move(frame->second));
      if (std::holds_alternative<AttachExit>(message)) {
        // The stream has nothing more; the exit waits for room however long
        // the viewer takes, holding nothing of the connection.
        recv = transport::RecvStream();
        (void)co_await out.send(std::move(message));
        break;
      }
      if (!co_await deliver(out, message, stalled)) break;
    }
  } catch (...) {
    // Any end of the stream ends the output.
  }
  shared->done = true;
}

// The viewer's messages from its input queue onto the stream, until a
// detach, the end of the queue or a failed write; then the stream's half is
// finished and the rest of the output is waited for a little while only.
boost::asio::awaitable<void> forward_attach_input(std::shared_ptr<RemoteAttach> shared,
                                                  AsyncQueueReceiver<AttachClientMessage> in,
                                                  transport::SendStream send) {
  for (;;) {
    std::optional<AttachClientMessage> message = co_await in.recv();
    if (!message) break;
    bool detach = std::holds_alternative<AttachDetach>(*message);
    std::string frame = client_frame(*message);
    try {
      co_await send.write_all(std::string_view(frame));
    } catch (...) {
      break;
    }
    if (detach) break;
  }
  in.reset();
  try {
    co_await send.finish();
  } catch (...) {
  }
  if (shared->done) co_return;
  auto timer = std::make_shared<asio::steady_timer>(shared->executor, REMOTE_ATTACH_DRAIN_LIMIT);
  timer->async_wait([shared, timer](const boost::system::error_code& ec) {
    if (!ec && !shared->done) shared->cancel.emit(asio::cancellation_type::terminal);
  });
}

// ---- the serving side ----

// What the serving loop and the stream's reader share.
struct AttachReader {
  explicit AttachReader(asio::any_io_executor ex) : executor(std::move(ex)) {}
  // Where the reader, the serving loop and the local attachment's tasks run:
  // on the thread of the stream's connection, so that the stream is read and
  // written there without a hop per message. (One thread: no strand.)
  asio::any_io_executor executor;
  asio::cancellation_signal cancel;  // emitted on `executor` only

  // Marks the reader ended and wakes the serving loop.
  void finish() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex);
      done = true;
      wake = std::move(waiting_loop);
    }
    if (wake) wake();
  }
  bool ended() {
    std::lock_guard lock(mutex);
    return done;
  }
  // Registers the serving loop's wake-up for the reader's end, replacing
  // the one of its last wait; false when the reader has ended already.
  bool wait_for_end(std::function<void()> wake) {
    std::lock_guard lock(mutex);
    if (done) return false;
    waiting_loop = std::move(wake);
    return true;
  }

 private:
  std::mutex mutex;
  bool done = false;
  std::function<void()> waiting_loop;
};

// Forwards the viewer's messages from the stream into the attachment; at
// the end (of the stream, a bad frame or cancellation) one detach follows.
boost::asio::awaitable<void> read_attach_client_stream(std::shared_ptr<AttachReader> reader, transport::RecvStream recv,
                                                       AsyncQueueSender<AttachClientMessage> input) {
  net::AttachFrameReader frames(recv);
  try {
    for (;;) {
      auto frame = co_await frames.next_split();
      if (!frame) break;
      AttachClientMessage message = attach_client_message(frame->first, std::move(frame->second));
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
  input.reset();
  reader->finish();
}

}  // namespace

boost::asio::awaitable<AttachChannels> attach_remote_session(std::shared_ptr<Daemon> d, asio::any_io_executor ex,
                                                             const MachineId& machine, const std::string& id,
                                                             std::uint16_t cols, std::uint16_t rows,
                                                             std::optional<std::size_t> tail) {
  RequestAgentAttach attach = attach_request(id, cols, rows, tail);
  net::PeerExchange x = co_await open_attach_exchange(d, machine, attach);
  auto [out_tx, out_rx] = make_async_queue<AttachServerMessage>(REMOTE_ATTACH_OUTPUT_QUEUE);
  auto [in_tx, in_rx] = make_async_queue<AttachClientMessage>(REMOTE_ATTACH_INPUT_QUEUE);
  (void)ex;  // the viewer's executor: the queues cross to it
  auto shared = std::make_shared<RemoteAttach>(x.recv.executor());
  spawn_cancellable(shared->executor, read_attach_stream(shared, std::move(x.recv), std::move(out_tx)), shared);
  asio::co_spawn(shared->executor, forward_attach_input(shared, std::move(in_rx), std::move(x.send)), asio::detached);
  co_return AttachChannels{std::move(in_tx), std::move(out_rx)};
}

namespace {

// The serving loop: the attachment's output onto the stream until the
// session's output ends (after its exit) or the asking side's half of the
// stream has ended (a departed viewer of an idle session must not keep the
// stream open). Runs on the reader's executor.
boost::asio::awaitable<void> serve_attach_output(std::shared_ptr<AttachReader> reader, transport::SendStream& send,
                                                 AsyncQueueReceiver<AttachServerMessage>& output) {
  for (;;) {
    bool ended = false;
    std::optional<AttachServerMessage> message = output.try_recv(&ended);
    if (!message) {
      if (ended || reader->ended()) break;
      auto waiting = detail::suspend_until_woken([&output, &reader](std::function<void()> wake) {
        if (!reader->wait_for_end(wake)) return false;
        return output.wait_for_item(std::move(wake));
      });
      co_await std::move(waiting);
      continue;
    }
    bool exit = std::holds_alternative<AttachExit>(*message);
    std::string frame = server_frame(*message);
    try {
      co_await send.write_all(std::string_view(frame));
    } catch (...) {
      break;
    }
    if (exit || reader->ended()) break;
  }
  output.reset();
  reader->cancel.emit(asio::cancellation_type::terminal);
}

}  // namespace

boost::asio::awaitable<void> serve_agent_attach(std::shared_ptr<Daemon> d, transport::SendStream& send,
                                                transport::RecvStream& recv, const RequestAgentAttach& request) {
  auto reader = std::make_shared<AttachReader>(send.executor());
  std::optional<Error> refusal = gate_outcome([&] { ensure_accepts_remote_agents(*d); });
  std::optional<AttachChannels> channels;
  if (!refusal) {
    try {
      std::optional<std::size_t> tail;
      if (request.tail) tail = static_cast<std::size_t>(*request.tail);
      MachineId here = d->id();
      asio::any_io_executor ex = reader->executor;
      channels.emplace(co_await attach_session_on(d, ex, here, request.id, request.cols, request.rows, tail));
    } catch (...) {
      refusal = current_error();
    }
  }
  if (refusal) {
    net::Response refused = error_response(*refusal);
    co_await net::write_response_frame(send, refused);
    try {
      co_await send.finish();
      auto delivered = send.acknowledged();
      co_await with_timeout(delivered, std::chrono::seconds(30));
    } catch (...) {
    }
    co_return;
  }
  net::Response ok{ResponseOk{}};
  co_await net::write_response_frame(send, ok);

  spawn_cancellable(reader->executor, read_attach_client_stream(reader, std::move(recv), std::move(channels->input)),
                    reader);
  // Named first: g++ 12 mishandles temporaries within a co_await operand.
  auto serving = serve_attach_output(reader, send, channels->output);
  co_await run_on(reader->executor, serving);
  try {
    co_await send.finish();
  } catch (...) {
  }
}

boost::asio::awaitable<SessionPeek> peek_remote_session(std::shared_ptr<Daemon> d, const MachineId& machine,
                                                        const std::string& id, std::size_t tail) {
  RequestAgentAttach attach = attach_request(id, 0, 0, tail);
  net::PeerExchange x = co_await open_attach_exchange(d, machine, attach);

  net::AttachFrameReader frames(x.recv);
  SessionPeek peek;
  std::string collected;
  auto deadline = Clock::now() + PEEK_FIRST_OUTPUT_WAIT;
  for (;;) {
    auto limit = collected.empty() ? Clock::duration(deadline - Clock::now()) : Clock::duration(PEEK_QUIET_TIME);
    if (limit <= Clock::duration::zero()) break;
    std::optional<std::optional<std::pair<char, std::string>>> frame;
    try {
      auto read = frames.next_split();
      frame = co_await with_timeout(read, limit);
    } catch (...) {
      break;
    }
    if (!frame || !*frame) break;
    AttachServerMessage message;
    try {
      message = attach_server_message((*frame)->first, std::move((*frame)->second));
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
    std::string bye = client_frame(AttachDetach{});
    co_await x.send.write_all(std::string_view(bye));
    co_await x.send.finish();
  } catch (...) {
  }
  if (collected.size() > tail) collected.erase(0, collected.size() - tail);
  peek.text = strip_ansi(to_valid_utf8(collected));
  co_return peek;
}

}  // namespace tervik::daemon
