#include "core/agents/attach_async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tervik {

asio::awaitable<OutputReceiver::Received> async_receive(OutputReceiver& receiver) {
  for (;;) {
    auto got = receiver.try_recv();
    if (got.outcome != OutputReceiver::Outcome::empty) co_return got;
    OutputReceiver* r = &receiver;
    // Named first: g++ 12 destroys closure temporaries of a co_await
    // operand twice.
    auto waiting = detail::suspend_until_woken(
        [r](std::function<void()> wake) { return r->wait_async(std::move(wake)); });
    co_await std::move(waiting);
  }
}

namespace {

// Writes `bytes` on `pool` (the rest of a begun write when `holds_writer`)
// and resumes the caller on its executor. The blocking job is posted by hand
// rather than through run_blocking: g++ 12 destroys a lambda's init-captured
// coroutine parameter twice there.
asio::awaitable<void> write_pty_on_pool(asio::thread_pool& pool, std::shared_ptr<Session> session,
                                        std::string bytes, bool holds_writer) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
      [&pool, holds_writer](auto handler, std::shared_ptr<Session> s, std::string b) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [s = std::move(s), b = std::move(b), handler = std::move(handler), ex,
                          holds_writer]() mutable {
          std::exception_ptr error;
          try {
            if (holds_writer)
              s->finish_write_pty(b);
            else
              s->write_pty(b);
          } catch (...) {
            error = std::current_exception();
          }
          asio::dispatch(ex, [handler = std::move(handler), error]() mutable {
            std::move(handler)(error);
          });
        });
      },
      asio::use_awaitable, std::move(session), std::move(bytes));
}

}  // namespace

// Keystrokes fit at once nearly always: they are written here, on the async
// thread, without waiting; only what the terminal cannot take now goes to
// the blocking pool.
asio::awaitable<void> async_write_pty(asio::thread_pool& pool, std::shared_ptr<Session> session,
                                      std::string bytes) {
  Session::WriteAttempt attempt = session->try_write_pty(bytes);
  if (attempt.written == bytes.size()) co_return;
  bytes.erase(0, attempt.written);
  co_await write_pty_on_pool(pool, std::move(session), std::move(bytes), attempt.holds_writer);
}

asio::awaitable<void> async_write_pty(std::shared_ptr<Session> session, std::string bytes) {
  return async_write_pty(Runtime::current().blocking_pool(), std::move(session), std::move(bytes));
}

namespace {

struct OutputJob {
  std::string replay;
  SessionStatus noted;
  OutputReceiver subscription;
  AsyncQueueSender<AttachServerMessage> out;
  std::shared_ptr<Session> session;
};

struct InputJob {
  Attachment attachment;  // holds the viewer count
  AsyncQueueReceiver<AttachClientMessage> in;
  asio::thread_pool* pool;
};

asio::awaitable<void> session_output_task(std::shared_ptr<OutputJob> job) {
  if (!job->replay.empty()) {
    AttachServerMessage replay = make_output(std::move(job->replay));
    if (!co_await job->out.send(std::move(replay))) co_return;
  }
  if (auto* exited = std::get_if<SessionExited>(&job->noted)) {
    AttachServerMessage exit = AttachExit{exited->code};
    co_await job->out.send(std::move(exit));
    co_return;
  }
  for (;;) {
    auto got = co_await async_receive(job->subscription);
    if (got.outcome != OutputReceiver::Outcome::message) co_return;
    bool is_exit = std::holds_alternative<AttachExit>(*got.message);
    if (!co_await job->out.send(std::move(*got.message))) co_return;
    if (is_exit) co_return;
  }
}

asio::awaitable<void> session_input_task(std::shared_ptr<InputJob> job) {
  std::shared_ptr<Session> session = job->attachment.session();
  for (;;) {
    std::optional<AttachClientMessage> message = co_await job->in.recv();
    if (!message || std::holds_alternative<AttachDetach>(*message)) break;
    if (auto* input = std::get_if<AttachInput>(&*message)) {
      try {
        co_await async_write_pty(*job->pool, session, std::move(input->data));
      } catch (const std::exception&) {
        // A failed write loses those bytes; the attachment goes on.
      }
    } else if (auto* size = std::get_if<AttachResize>(&*message)) {
      session->resize(size->cols, size->rows);
    }
  }
  job->attachment.detach();
}

}  // namespace

AttachChannels subscribe_session(SessionManager& manager, asio::any_io_executor ex,
                                 asio::thread_pool& pool, const std::string& id, std::uint16_t cols,
                                 std::uint16_t rows, std::optional<std::size_t> tail) {
  Attachment attachment = manager.subscribe(id, cols, rows, tail);
  auto [out_tx, out_rx] = make_async_queue<AttachServerMessage>(LOCAL_ATTACH_OUTPUT_QUEUE);
  auto [in_tx, in_rx] = make_async_queue<AttachClientMessage>(LOCAL_ATTACH_INPUT_QUEUE);

  auto output = std::make_shared<OutputJob>();
  output->replay = attachment.replay();
  output->noted = attachment.status();
  output->subscription = std::move(attachment.output());
  output->out = std::move(out_tx);
  output->session = attachment.session();

  auto input = std::make_shared<InputJob>();
  input->attachment = std::move(attachment);
  input->in = std::move(in_rx);
  input->pool = &pool;

  asio::co_spawn(ex, session_output_task(std::move(output)), asio::detached);
  asio::co_spawn(ex, session_input_task(std::move(input)), asio::detached);
  return AttachChannels{std::move(in_tx), std::move(out_rx)};
}

}  // namespace tervik
