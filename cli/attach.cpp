// GCC 12 wrongly reports Asio's coroutine frame deallocation as mismatched
// with its allocation in larger coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cli/attach.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/process.hpp"
#include "core/platform/tools.hpp"
#include "core/agents/attach.hpp"
#include "core/agents/attach_queue.hpp"
#include "core/util/block_on.hpp"
#include "core/util/error.hpp"
#include "core/util/run_on.hpp"
#include "core/util/runtime.hpp"
#include "core/util/task_scope.hpp"
#include "core/util/timeout.hpp"

using tervik::agents::AttachClientMessage;
using tervik::agents::AttachDetach;
using tervik::agents::AttachExit;
using tervik::agents::AttachInput;
using tervik::agents::AttachOutput;
using tervik::agents::AttachResize;
using tervik::agents::AttachServerMessage;
using tervik::agents::decode_attach_server_message;
using tervik::agents::encode_attach_client_message;
using tervik::agents::SharedBytes;

namespace tervik::cli {

namespace asio = boost::asio;

namespace {

// ---- terminal ----

// The size query's fallback when no window size can be read.
constexpr const char* TPUT_PATH = "/usr/bin/tput";
constexpr std::chrono::milliseconds TPUT_TIMEOUT{2000};  // ms per tput run

// The attributes saved when this process entered raw mode.
std::mutex raw_mutex;
std::optional<termios> saved_attributes;

// The descriptor raw mode applies to: standard input when it is a
// terminal, else /dev/tty opened for the change (`owned` set).
int raw_mode_fd(bool& owned) {
  owned = false;
  if (::isatty(STDIN_FILENO)) return STDIN_FILENO;
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) throw system_error(errno);
  owned = true;
  return fd;
}

void enter_raw_mode() {
  std::lock_guard lock(raw_mutex);
  if (saved_attributes) return;
  bool owned = false;
  int fd = raw_mode_fd(owned);
  termios before{};
  int result = ::tcgetattr(fd, &before);
  int err = errno;
  if (result == 0) {
    termios raw = before;
    ::cfmakeraw(&raw);
    result = ::tcsetattr(fd, TCSANOW, &raw);
    err = errno;
  }
  if (owned) ::close(fd);
  if (result != 0) throw system_error(err);
  saved_attributes = before;
}

void leave_raw_mode() noexcept {
  std::lock_guard lock(raw_mutex);
  if (!saved_attributes) return;
  bool owned = false;
  int fd = -1;
  try {
    fd = raw_mode_fd(owned);
  } catch (...) {
    return;
  }
  if (::tcsetattr(fd, TCSANOW, &*saved_attributes) == 0) saved_attributes.reset();
  if (owned) ::close(fd);
}

std::optional<TerminalSize> window_size_of(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  return TerminalSize{ws.ws_col, ws.ws_row};
}

// The number that `tput {what}` prints, its digits only; nothing on failure or 0.
std::optional<std::uint16_t> tput_number(const char* what) {
  platform::ToolResult result;
  try {
    result = platform::run_tool(TPUT_PATH, {what}, TPUT_TIMEOUT);
  } catch (...) {
    return std::nullopt;
  }
  if (!result.succeeded()) return std::nullopt;
  std::uint32_t value = 0;
  bool any = false;
  for (char c : result.out) {
    if (c < '0' || c > '9') continue;
    any = true;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (!any || value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Writes all of `bytes` to standard output; the errno of a failure, else 0.
int write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Standard output as a non-blocking descriptor of its own: on Linux
// standard output opened anew (a file description of its own, so the
// shell's stays blocking); -1 elsewhere or where it cannot be opened so (a
// socket). Only a terminal or a pipe: a file opened anew would have an
// offset of its own and no O_APPEND, and write over what is there.
int nonblocking_output() {
#if TERVIK_LINUX_API
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return -1;
  return ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#else
  return -1;
#endif
}

// The session's output on its way to standard output. What the terminal
// takes at once is written on the loop, through a non-blocking descriptor
// where there is one; the rest, and everything where there is none, is
// written by a thread of its own: a terminal that takes nothing for a
// while (a stopped emulator, a stalled ssh link) blocks that thread only,
// and the loop goes on reading the daemon's messages, so the connection
// stays answered. What waits is bounded by `limit` bytes: past it the
// oldest whole messages are dropped, the newest is always kept. Bytes go
// out in order: the loop writes only while nothing waits.
class OutputWriter {
 public:
  // `wake` runs on the writer's thread after a write failed, unless the
  // writer was stopped.
  static std::shared_ptr<OutputWriter> start(std::size_t limit, std::function<void()> wake) {
    auto writer = std::shared_ptr<OutputWriter>(new OutputWriter(limit, std::move(wake)));
    std::thread([writer] { writer->run(); }).detach();
    return writer;
  }

  ~OutputWriter() {
    if (fast_fd_ >= 0) ::close(fast_fd_);
  }

  void push(SharedBytes bytes) {
    std::lock_guard lock(mutex_);
    if (failed_ != 0 || stopped_ || !bytes || bytes->empty()) return;
    std::size_t offset = 0;
    if (queue_.empty() && !writing_ && fast_fd_ >= 0) {
      offset = write_now(*bytes);
      if (failed_ != 0 || offset == bytes->size()) return;
    }
    queued_bytes_ += bytes->size() - offset;
    queue_.push_back(Pending{std::move(bytes), offset});
    while (queued_bytes_ > limit_ && queue_.size() > 1) {
      queued_bytes_ -= queue_.front().left();
      queue_.pop_front();
    }
    changed_.notify_all();
  }

  // The errno of a failed write, else 0.
  int failure() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  // Blocks until everything pushed is written or a write failed; the errno
  // of the failure, else 0.
  int drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failed_ != 0 || (queue_.empty() && !writing_); });
    return failed_;
  }

  // Drops what waits and ends the thread after its current write; `wake`
  // is not run any more.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    changed_.notify_all();
  }

 private:
  struct Pending {
    SharedBytes bytes;
    std::size_t offset = 0;  // written already
    std::size_t left() const { return bytes->size() - offset; }
  };

  OutputWriter(std::size_t limit, std::function<void()> wake)
      : limit_(limit), wake_(std::move(wake)), fast_fd_(nonblocking_output()) {}

  // Writes what the non-blocking descriptor takes now; how much. A failure
  // other than a full terminal is noted in `failed_`. Under the mutex.
  std::size_t write_now(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fast_fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) failed_ = errno;
      break;
    }
    return done;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      Pending next = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= next.left();
      writing_ = true;
      lock.unlock();
      int err = write_output(std::string_view(*next.bytes).substr(next.offset));
      lock.lock();
      writing_ = false;
      if (err != 0) {
        failed_ = err;
        queue_.clear();
        queued_bytes_ = 0;
        changed_.notify_all();
        if (!stopped_ && wake_) wake_();
        return;
      }
      changed_.notify_all();
    }
  }

  const std::size_t limit_;
  const std::function<void()> wake_;
  const int fast_fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool stopped_ = false;
  int failed_ = 0;
};

// ---- the attach loop ----

struct ServerMessage {
  std::string data;
};
struct ServerEnded {
  bool lost = false;  // a receive error, not the daemon's close
};
struct InputChunk {
  std::string data;
};
struct InputEnded {};
struct WindowChanged {};
struct OutputFailed {};
using Event = std::variant<ServerMessage, ServerEnded, InputChunk, InputEnded, WindowChanged, OutputFailed>;

using EventSender = AsyncQueueSender<Event>;

// The longest wait for the end of the connection after the attach's own
// close (the WebSocket's close limit, and a little more).
constexpr auto CLOSE_WAIT_LIMIT = control::WEBSOCKET_CLIENT_CLOSE_LIMIT + std::chrono::milliseconds(500);

// Room for the input chunks and a few messages of the daemon besides.
constexpr std::size_t EVENT_QUEUE = ATTACH_INPUT_QUEUE + 16;  // events

// The reader thread: standard input into the event queue, chunk by chunk,
// each send waiting while the queue is full. Ends at the end of input, a
// read failure or when the loop is gone.
void pump_stdin(asio::any_io_executor ex, EventSender events) {
  char buf[ATTACH_INPUT_CHUNK];
  auto deliver = [&](Event event) {
    try {
      auto send = [events, event = std::move(event)]() mutable -> boost::asio::awaitable<bool> {
        co_return co_await events.send(std::move(event));
      };
      return block_on(ex, send());
    } catch (...) {
      return false;
    }
  };
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!deliver(InputChunk{std::string(buf, static_cast<std::size_t>(n))})) return;
  }
  deliver(InputEnded{});
}

// Standard input as a non-blocking descriptor of its own for the event
// loop: on Linux standard input opened anew (a file description of its
// own, so the shell's stays blocking); nothing elsewhere, or where the loop
// cannot wait on it (a regular file, /dev/null): the reader thread serves.
std::shared_ptr<asio::posix::stream_descriptor> input_on_loop(asio::any_io_executor ex) {
#if TERVIK_LINUX_API
  int fd = ::open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto input = std::make_shared<asio::posix::stream_descriptor>(ex);
  boost::system::error_code ec;
  input->assign(fd, ec);
  if (!ec) return input;
  ::close(fd);
#else
  (void)ex;
#endif
  return nullptr;
}

// Standard input into the event queue on the event loop, chunk by chunk
// as it comes: each time it is readable, what it holds is read; ends at the
// end of input, a read failure, the loop's end or a cancel.
boost::asio::awaitable<void> read_stdin(std::shared_ptr<asio::posix::stream_descriptor> input, EventSender events) {
  char buf[ATTACH_INPUT_CHUNK];
  bool ended = false;
  while (!ended) {
    auto [ec] =
        co_await input->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    for (;;) {
      ssize_t n = ::read(input->native_handle(), buf, sizeof buf);
      if (n > 0) {
        Event chunk = InputChunk{std::string(buf, static_cast<std::size_t>(n))};
        if (!co_await events.send(std::move(chunk))) co_return;
        if (static_cast<std::size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));  // 0: the end of input
      break;
    }
  }
  Event end = InputEnded{};
  (void)co_await events.send(std::move(end));
}

// The daemon's messages into the event queue; binary ones only.
boost::asio::awaitable<void> read_daemon(std::shared_ptr<control::WebSocket> ws, EventSender events) {
  bool lost = false;
  for (;;) {
    std::optional<control::WebSocket::Message> message;
    try {
      message = co_await ws->read();
    } catch (...) {
      message.reset();
      lost = true;
    }
    if (!message) break;
    if (!message->binary) continue;
    Event event = ServerMessage{std::move(message->data)};
    if (!co_await events.send(std::move(event))) co_return;
  }
  Event ended = ServerEnded{lost};
  (void)co_await events.send(std::move(ended));
}

// SIGWINCH deliveries into the event queue; several before the loop takes
// one count as one.
boost::asio::awaitable<void> watch_window(std::shared_ptr<asio::signal_set> signals,
                                          std::shared_ptr<std::atomic<bool>> pending, EventSender events) {
  for (;;) {
    auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signo;
    if (ec) co_return;
    if (pending->exchange(true)) continue;
    Event event = WindowChanged{};
    if (!co_await events.send(std::move(event))) co_return;
  }
}

boost::asio::awaitable<void> send_message(control::WebSocket& ws, const AttachClientMessage& message) {
  std::string bytes = encode_attach_client_message(message);
  co_await ws.write_binary(bytes);
}

// The attach on one strand; gives how it ended, or throws. Messages and
// events are named before they are sent: g++ 12 destroys temporaries of a
// co_await operand twice.
boost::asio::awaitable<AttachEnd> run_attach(std::uint16_t port, std::string token, std::string machine,
                                             std::string id) {
  auto ex = co_await asio::this_coro::executor;
  TerminalSize size = query_terminal_size().value_or(TerminalSize{});
  std::string target = attach_target(machine, id, size);

  std::shared_ptr<control::WebSocket> ws;
  try {
    ws = co_await control::connect_websocket(port, target, token);
  } catch (const Error& e) {
    e.context("attaching to the session").raise();
  }

  std::optional<RawModeGuard> raw;
  try {
    raw.emplace();
  } catch (const Error& e) {
    e.context("enabling raw terminal mode").raise();
  }

  auto [events, inbox] = make_async_queue<Event>(EVENT_QUEUE);
  // The readers of input, of the daemon and of window changes; each also
  // ends by itself once its source is stopped or closed below.
  TaskScope readers(ex);
  // Typed bytes are read on this loop and sent from the read's own
  // handler; only where the loop cannot wait on standard input does a
  // thread read it.
  std::shared_ptr<asio::posix::stream_descriptor> input = input_on_loop(ex);
  if (input) {
    readers.spawn(ex, read_stdin(input, events));
  } else {
    std::thread(pump_stdin, ex, events).detach();
  }
  auto stop_input = [&input] {
    boost::system::error_code ignored;
    if (input) input->cancel(ignored);
  };

  auto signals = std::make_shared<asio::signal_set>(ex);
  auto winch_pending = std::make_shared<std::atomic<bool>>(false);
  signals->add(SIGWINCH);

  // A failed write wakes the loop through the event queue; the loop looks
  // at the writer's failure after every event anyway.
  auto output = OutputWriter::start(ATTACH_OUTPUT_BUFFER, [ex, events]() mutable {
    asio::post(ex, [events]() mutable {
      Event failed = OutputFailed{};
      (void)events.try_send(failed);
    });
  });
  auto stop_output = [&output] { output->stop(); };

  readers.spawn(ex, read_daemon(ws, events));
  readers.spawn(ex, watch_window(signals, winch_pending, events));
  events.reset();

  AttachEnd end;
  try {
    bool running = true;
    while (running) {
      auto event = co_await inbox.recv();
      if (!event) break;
      if (int err = output->failure()) throw system_error(err);
      if (auto* m = std::get_if<ServerMessage>(&*event)) {
        AttachServerMessage message = decode_attach_server_message(m->data);
        if (auto* out = std::get_if<AttachOutput>(&message)) {
          output->push(std::move(out->data));
          if (int err = output->failure()) throw system_error(err);
        } else {
          end.exited = true;
          end.code = std::get<AttachExit>(message).code;
          running = false;
        }
      } else if (auto* chunk = std::get_if<InputChunk>(&*event)) {
        InputSplit split = split_at_detach_key(chunk->data);
        if (!split.detach) {
          AttachClientMessage input = AttachInput{std::move(chunk->data)};
          co_await send_message(*ws, input);
        } else {
          if (!split.send.empty()) {
            AttachClientMessage input = AttachInput{std::string(split.send)};
            co_await send_message(*ws, input);
          }
          try {
            AttachClientMessage detach = AttachDetach{};
            co_await send_message(*ws, detach);
          } catch (...) {
          }
          running = false;
        }
      } else if (std::holds_alternative<WindowChanged>(*event)) {
        winch_pending->store(false);
        if (auto now = query_terminal_size()) {
          AttachClientMessage resize = AttachResize{now->cols, now->rows};
          co_await send_message(*ws, resize);
        }
      } else if (auto* ended = std::get_if<ServerEnded>(&*event)) {
        end.lost = ended->lost;
        running = false;
      } else if (std::holds_alternative<OutputFailed>(*event)) {
        if (int err = output->failure()) throw system_error(err);
      } else {
        running = false;  // standard input ended
      }
    }
  } catch (...) {
    signals->cancel();
    stop_input();
    stop_output();
    inbox.reset();
    raw.reset();
    throw;
  }

  signals->cancel();
  stop_input();
  // The close waits for the daemon's answer and the end of the connection
  // within the WebSocket's own limit; this one stands behind it, so that no
  // daemon can keep the terminal raw.
  try {
    auto closing = ws->close();
    co_await with_timeout(closing, CLOSE_WAIT_LIMIT);
  } catch (...) {
  }
  // What the terminal has not taken yet is written before it is restored.
  int err = co_await run_on_own_thread([&] { return output->drain(); });
  stop_output();
  inbox.reset();
  raw.reset();
  if (err != 0) throw system_error(err);
  co_return end;
}

}  // namespace

std::optional<TerminalSize> query_terminal_size() {
  int fd = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
  std::optional<TerminalSize> size;
  if (fd >= 0) {
    size = window_size_of(fd);
    ::close(fd);
  } else {
    size = window_size_of(STDOUT_FILENO);
  }
  if (size) return size;
  auto cols = tput_number("cols");
  if (!cols) return std::nullopt;
  auto rows = tput_number("lines");
  if (!rows) return std::nullopt;
  return TerminalSize{*cols, *rows};
}

std::string attach_target(std::string_view machine, std::string_view id, TerminalSize size) {
  return fmt::format("/v1/agents/{}/{}/attach?cols={}&rows={}", path_encode(machine), path_encode(id), size.cols,
                     size.rows);
}

std::string attach_closing_line(const AttachEnd& end, std::string_view id) {
  if (!end.exited && end.lost) return "\r\n[connection to the daemon lost]\n";
  if (!end.exited) {
    return fmt::format("\r\n[detached — the session keeps running; reattach with `tervik agent attach {}`]\n",
                       terminal_safe(id));
  }
  if (!end.code) return "\r\n[session ended]\n";
  return fmt::format("\r\n[session ended with exit code {}]\n", *end.code);
}

InputSplit split_at_detach_key(std::string_view chunk) {
  auto p = chunk.find(DETACH_KEY);
  if (p == std::string_view::npos) return {chunk, false};
  return {chunk.substr(0, p), true};
}

RawModeGuard::RawModeGuard() { enter_raw_mode(); }

RawModeGuard::~RawModeGuard() { release(); }

void RawModeGuard::release() noexcept {
  if (!held_) return;
  held_ = false;
  leave_raw_mode();
}

boost::asio::awaitable<void> attach_terminal(const control::ControlClient& client, std::string machine,
                                             std::string id) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto attaching = run_attach(client.port(), client.token(), machine, id);
  AttachEnd end = co_await run_on(strand, attaching);
  write_stderr(attach_closing_line(end, id));
  exit_process(0);
}

}  // namespace tervik::cli
