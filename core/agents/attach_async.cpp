#include "core/agents/attach_async.hpp"

#include <functional>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tervik::agents {

boost::asio::awaitable<OutputReceiver::Received> async_receive(OutputReceiver& receiver) {
  for (;;) {
    auto got = receiver.try_recv();
    if (got.outcome != OutputReceiver::Outcome::empty) co_return got;
    OutputReceiver* r = &receiver;
    // Named first: g++ 12 destroys closure temporaries of a co_await
    // operand twice.
    auto waiting =
        detail::suspend_until_woken([r](std::function<void()> wake) { return r->wait_async(std::move(wake)); });
    co_await std::move(waiting);
  }
}

// Keystrokes fit at once nearly always: they are written here, on the async
// thread, without waiting; a write that has to wait is finished by the
// session's writer, and the task resumes on its executor when it has ended.
namespace {

// How a write that had to wait ended, handed from the writer's thread to the
// waiting task.
struct WriteEnd {
  std::mutex mutex;
  bool done = false;
  std::exception_ptr failure;
  std::function<void()> wake;  // the waiting task, once it waits
};

}  // namespace

boost::asio::awaitable<void> async_write_pty(std::shared_ptr<Session> session, std::string bytes) {
  auto end = std::make_shared<WriteEnd>();
  auto outcome = session->write_input(bytes, [end](std::exception_ptr failure) {
    std::function<void()> wake;
    {
      std::lock_guard lock(end->mutex);
      end->done = true;
      end->failure = failure;
      wake = std::move(end->wake);
    }
    if (wake) wake();
  });
  if (outcome == PtyWriter::Outcome::written) co_return;
  // Named first: g++ 12 destroys closure temporaries of a co_await operand
  // twice.
  auto waiting = detail::suspend_until_woken([end](std::function<void()> wake) {
    std::lock_guard lock(end->mutex);
    if (end->done) return false;
    end->wake = std::move(wake);
    return true;
  });
  co_await std::move(waiting);
  std::exception_ptr failure;
  {
    std::lock_guard lock(end->mutex);
    failure = end->failure;
  }
  if (failure) std::rethrow_exception(failure);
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
};

boost::asio::awaitable<void> session_output_task(std::shared_ptr<OutputJob> job) {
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

boost::asio::awaitable<void> session_input_task(std::shared_ptr<InputJob> job) {
  std::shared_ptr<Session> session = job->attachment.session();
  for (;;) {
    std::optional<AttachClientMessage> message = co_await job->in.recv();
    if (!message || std::holds_alternative<AttachDetach>(*message)) break;
    if (auto* input = std::get_if<AttachInput>(&*message)) {
      try {
        co_await async_write_pty(session, std::move(input->data));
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

AttachChannels subscribe_session(SessionManager& manager, asio::any_io_executor ex, const std::string& id,
                                 std::uint16_t cols, std::uint16_t rows, std::optional<std::size_t> tail) {
  Attachment attachment = manager.subscribe(id, cols, rows, tail);
  if (attachment.counted()) manager.reader_follows(*attachment.session(), ex);
  auto [out_tx, out_rx] = make_async_queue<AttachServerMessage>(LOCAL_ATTACH_OUTPUT_QUEUE);
  auto [in_tx, in_rx] = make_async_queue<AttachClientMessage>(LOCAL_ATTACH_INPUT_QUEUE);

  auto output = std::make_shared<OutputJob>();
  output->replay = attachment.take_replay();
  output->noted = attachment.status();
  output->subscription = std::move(attachment.output());
  output->out = std::move(out_tx);
  output->session = attachment.session();

  auto input = std::make_shared<InputJob>();
  input->attachment = std::move(attachment);
  input->in = std::move(in_rx);

  asio::co_spawn(ex, session_output_task(std::move(output)), asio::detached);
  asio::co_spawn(ex, session_input_task(std::move(input)), asio::detached);
  return AttachChannels{std::move(in_tx), std::move(out_rx)};
}

}  // namespace tervik::agents
