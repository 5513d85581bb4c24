// Sessions and the session manager.
//
// A session is one agent program (an adapter) started by a runtime inside a
// pseudo-terminal that the daemon holds open. The terminal is read on an
// event loop (the manager's `reader_executor`): each read handler appends
// its chunk to a 512 KiB scrollback ring and broadcasts it to the attached
// viewers right there, so output reaches a viewer on the same loop without
// a hand-off to another thread. (Where the loop cannot wait on a terminal,
// as on macOS, a thread "tervik-pty-{id}" reads it instead.) A thread "tervik-wait-{id}"
// waits for the program to end and records its exit. Both
// append-and-broadcast and exit-and-broadcast happen under the session's
// state lock, and a viewer copies the scrollback and subscribes under the
// same lock, so its replay and its live output neither gap nor overlap, and
// it sees the exit exactly once.
//
// Input goes through the session's writer (core/agents/pty_writer.hpp): what
// the terminal cannot take at once waits in a bounded queue, written by a
// thread of the writer's own, and ends with an error when the agent stops
// reading, hangs up or exits, so no caller waits on an agent for ever.
//
// The terminal is closed once the process has been reaped and its output
// read to the end; the exited session keeps its record, exit and scrollback.
//
// Slow viewers: the reader never waits for anyone. The broadcast keeps the
// newest `OUTPUT_BROADCAST_SLOTS` chunks; a viewer that falls further behind
// skips silently to the oldest chunk still held (the session and the other
// viewers are not slowed).
//
// The manager owns every session of this machine; sessions live in memory
// only. An exited session stays listed (with its output) until a listing
// finds its exit an hour or more in the past.
//
//     auto manager = SessionManager::create(builtin_adapters(), programs, runtimes);
//     SessionInfo info = manager->start_session(request, my_machine_id);
//     Attachment viewer = manager->subscribe(info.id, 120, 36, std::nullopt);
//     co_await async_write_pty(manager->find_session(info.id), "y\r");  // attach_async.hpp
//     manager->stop_session(info.id);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/agents/adapter.hpp"
#include "core/agents/attach.hpp"
#include "core/agents/attention.hpp"
#include "core/agents/pty.hpp"
#include "core/agents/pty_writer.hpp"
#include "core/agents/runtime.hpp"
#include "core/agents/session_records.hpp"

namespace tervik::agents {

constexpr std::size_t SCROLLBACK_LIMIT = 512 * 1024;         // bytes kept per session
constexpr std::size_t PTY_READ_CHUNK = 8192;                 // bytes per terminal read
constexpr std::uint16_t MIN_PTY_ROWS = 5;                    // rows at start, at least
constexpr std::uint16_t MIN_PTY_COLS = 20;                   // columns at start, at least
constexpr std::chrono::milliseconds EXIT_SETTLE_DELAY{150};  // ms between exit and marking it
constexpr std::uint64_t EXITED_SESSION_KEEP = 3600;          // s an exited session stays listed

// Peek limits.
constexpr std::size_t PEEK_DEFAULT_BYTES = 8192;                   // bytes when none are asked for
constexpr std::size_t PEEK_MIN_BYTES = 256;                        // bytes, smallest tail
constexpr std::size_t PEEK_MAX_BYTES = SCROLLBACK_LIMIT;           // bytes, largest tail
constexpr std::chrono::milliseconds PEEK_FIRST_OUTPUT_WAIT{3000};  // ms for the first output
constexpr std::chrono::milliseconds PEEK_QUIET_TIME{300};          // ms of quiet that ends it

// The peek tail for a requested byte count (absent: the default).
std::size_t clamp_peek_bytes(std::optional<std::uint64_t> requested);

// A ring of the newest bytes, at most `limit`. Appending is amortised
// constant time per byte; memory never exceeds `limit` bytes.
class ScrollbackRing {
 public:
  explicit ScrollbackRing(std::size_t limit = SCROLLBACK_LIMIT) : limit_(limit) {}
  void append(std::string_view bytes);
  std::size_t size() const { return size_; }
  // The last min(n, size()) bytes, in order, as one buffer.
  std::string tail(std::size_t n) const;
  std::string contents() const { return tail(size_); }

 private:
  std::size_t limit_;
  std::vector<char> buffer_;  // grows to limit_, then wraps
  std::size_t start_ = 0;     // index of the oldest byte
  std::size_t size_ = 0;
};

// 8 lowercase hex digits from 4 random bytes.
std::string new_session_id();

class Session;
class PtyReader;

// One viewer's subscription to a session: the replay, the status noted when
// it subscribed and the live output after it. A counted attachment (no
// tail) adds one to the session's viewers; `detach` (or destruction) takes
// it away again, once.
class Attachment {
 public:
  Attachment() = default;
  Attachment(Attachment&& other) noexcept;
  Attachment& operator=(Attachment&& other) noexcept;
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  ~Attachment();

  // The scrollback copied at subscription (empty with a tail of 0).
  const std::string& replay() const { return replay_; }
  // The same, taken out of the attachment (which keeps an empty replay).
  std::string take_replay() { return std::exchange(replay_, std::string()); }
  // The status at subscription: exited means no further output will come.
  const SessionStatus& status() const { return status_; }
  // Everything broadcast after the subscription.
  OutputReceiver& output() { return receiver_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  bool counted() const { return counted_; }

  // Leaves: uncounts the viewer (once). Output can still be read.
  void detach();

 private:
  friend class SessionManager;
  std::shared_ptr<Session> session_;
  std::string replay_;
  SessionStatus status_;
  OutputReceiver receiver_;
  bool counted_ = false;
};

// One started agent. Shared by the manager, its two threads and every
// attachment.
class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();

  const std::string& id() const { return id_; }

  // The session's record as built at the start, with its current status
  // (viewers, attention and last output are filled in by listings).
  SessionInfo info() const;
  // Current status, under the state lock.
  SessionStatus status() const;
  // Unix seconds of the exit, once recorded.
  std::optional<std::uint64_t> exited_at() const;
  // Attached, counted viewers.
  std::uint64_t viewers() const { return viewers_.load(); }
  // Unix seconds of the newest output, once there is some.
  std::optional<std::uint64_t> last_output_at() const;
  // The attention the agent waits on now (running, quiet long enough, a
  // question at the bottom of the output), or nothing.
  std::optional<Attention> attention() const;

  // The newest min(n, size) bytes of the scrollback.
  std::string scrollback_tail(std::size_t n) const;

  // Writes `bytes` through the session's writer without waiting: written at
  // once, or queued with `done` called once the write has ended. Throws when
  // the write is refused (see PtyWriter::write).
  PtyWriter::Outcome write_input(std::string_view bytes, PtyWriter::Completion done);

  // Whether the session still holds its terminal open (it lets go once the
  // process has been reaped and its output read to the end).
  bool holds_terminal() const;

  // Sets the terminal size (pixel sizes 0); the program gets SIGWINCH. A
  // failure is ignored.
  void resize(std::uint16_t cols, std::uint16_t rows) noexcept;

  // Takes the reading of the terminal to the event loop `ex` (a viewer's),
  // so that its output reaches that viewer without a hand-off between
  // threads. `ex` must be run by one thread; see SessionManager::
  // reader_follows.
  void follow_viewer(const boost::asio::any_io_executor& ex);

 private:
  friend class SessionManager;
  friend class Attachment;
  struct Private {};  // only friends can name it

 public:
  // Public for make_shared; only SessionManager::start_session can call it.
  Session(Private, std::string id, SessionInfo info, std::vector<Regex> patterns, Pty pty, pid_t pid,
          std::chrono::milliseconds input_stall_limit);

 private:
  struct LastOutput {
    std::chrono::steady_clock::time_point instant;
    std::uint64_t at;
  };

  // Starts reading the terminal on `ex`, or on a thread of its own where
  // that event loop cannot wait on it.
  void start_reader(boost::asio::any_io_executor ex, std::function<std::uint64_t()> clock);
  void reader_loop(std::shared_ptr<Pty> terminal, std::function<std::uint64_t()> clock);
  // One chunk of output: into the scrollback and to the viewers.
  void take_output(std::string_view bytes, const std::function<std::uint64_t()>& clock);
  void wait_for_exit(std::function<std::uint64_t()> clock, std::chrono::milliseconds settle);
  // After the exit: refuses further input, ends what waits, and lets go of
  // the terminal.
  void release_terminal();
  // Signals the process with SIGHUP unless it has been reaped already;
  // returns whether a signal was sent.
  bool hang_up();

  const std::string id_;
  const std::vector<Regex> compiled_patterns_;
  const std::shared_ptr<OutputBroadcast> output_;
  // The master side, under master_mutex_ (resize, release); the reader and
  // the writer hold their own references while they use it, and the
  // descriptor closes when the last one lets go.
  std::shared_ptr<Pty> terminal_;
  const std::shared_ptr<PtyWriter> writer_;
  std::weak_ptr<PtyReader> reader_;  // under master_mutex_; none for a reader thread

  mutable std::mutex info_mutex_;
  SessionInfo info_;
  mutable std::mutex master_mutex_;
  std::mutex killer_mutex_;
  const pid_t pid_;
  bool reaped_ = false;  // under killer_mutex_: the pid is no longer ours

  mutable std::mutex state_mutex_;
  ScrollbackRing scrollback_;
  SessionStatus status_ = SessionRunning{};

  std::atomic<std::uint64_t> viewers_{0};

  mutable std::mutex exited_mutex_;
  std::optional<std::uint64_t> exited_at_;
  std::optional<std::chrono::steady_clock::time_point> exited_instant_;

  mutable std::mutex last_output_mutex_;
  std::optional<LastOutput> last_output_;
};

// Settings of a manager that tests change.
struct SessionManagerOptions {
  // Wall clock in Unix seconds.
  std::function<std::uint64_t()> wall_clock;
  std::chrono::milliseconds probe_timeout = PROBE_SHELL_TIMEOUT;
  std::chrono::milliseconds exit_settle = EXIT_SETTLE_DELAY;
  std::chrono::milliseconds input_stall_limit = INPUT_STALL_LIMIT;
  // The event loop that reads a new session's terminal, run by one thread.
  // Unset: a loop of the manager's own, on a thread that lasts as long as
  // the manager or any of its sessions' terminals.
  std::function<boost::asio::any_io_executor()> reader_executor;
  // Whether `ex` is one of the loops that reader_executor gives: a
  // session's reading moves to the loop of its newest viewer when it is.
  std::function<bool(const boost::asio::any_io_executor&)> is_reader_loop;
};

// Every agent session of this machine.
class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  // `runtimes` are entered under the names they report.
  static std::shared_ptr<SessionManager> create(std::vector<AgentAdapterPtr> adapters, AgentPrograms agent_programs,
                                                std::vector<AgentRuntimePtr> runtimes,
                                                SessionManagerOptions options = {});

  // The daemon's manager: the built-in adapters, the native runtime and a
  // container runtime driving `container_tool`.
  static std::shared_ptr<SessionManager> create_default(AgentPrograms agent_programs, std::string container_tool,
                                                        std::string container_image,
                                                        std::vector<std::string> container_env,
                                                        SessionManagerOptions options = {});

  const std::vector<AgentAdapterPtr>& adapters() const { return adapters_; }
  const AgentPrograms& agent_programs() const { return agent_programs_; }

  // The runtime of that exact name, or null.
  AgentRuntimePtr find_runtime(const std::string& name) const;

  // Starts a session (blocking: files, a process, a thread). Failures:
  // "unknown agent '{}'", "unknown runtime '{}'", "the {} runtime is not
  // available on this machine", "working directory {} does not exist on
  // this machine", the runtime's own, "opening pty: {}", "starting {}: {}".
  SessionInfo start_session(const StartAgent& request, const MachineId& started_by);

  // The session of that exact id; fails with "no session '{}'".
  std::shared_ptr<Session> find_session(const std::string& id) const;

  // Hangs the agent up (SIGHUP) and returns at once; the exit is recorded
  // when the process ends. A session whose process has been reaped
  // already is not signalled again (its process id may belong to another
  // process by now) and the stop succeeds. Fails with "no session '{}'" or
  // "stopping session: {}".
  void stop_session(const std::string& id);

  // Every session, in id order, with viewers, attention and last output
  // filled in; sessions that exited an hour or more ago are removed first.
  std::vector<SessionInfo> list_sessions();

  // Sessions whose exit has not been recorded.
  std::size_t count_running_sessions() const;

  // The adapters of this machine (blocking; cached for a minute).
  std::vector<AdapterInfo> probe_adapters_blocking();

  // Subscribes a viewer: the replay (the last `tail` bytes, or the whole
  // scrollback without a tail) and the status under the state lock, then
  // a resize when both `cols` and `rows` are non-zero and the session
  // runs, then (without a tail) one more viewer. Fails with "no session '{}'".
  Attachment subscribe(const std::string& id, std::uint16_t cols, std::uint16_t rows, std::optional<std::size_t> tail);

  // The reading of `session`'s terminal moves to `viewer`, the event loop of
  // a viewer that has just subscribed, when that is one of the reader loops
  // (is_reader_loop); otherwise nothing changes.
  void reader_follows(Session& session, const boost::asio::any_io_executor& viewer);

  // Takes a look at recent output: attaches with `tail` (not counted, no
  // resize), collects output until 300 ms of quiet after some output, the
  // exit, or 3 s, then keeps the last `tail` bytes, decodes them and cleans
  // them with `clean`. Blocks for up to about 3 s.
  SessionPeek peek_session(const std::string& id, std::size_t tail, TextCleaner clean = strip_ansi);

  SessionManager(std::vector<AgentAdapterPtr> adapters, AgentPrograms agent_programs,
                 std::vector<AgentRuntimePtr> runtimes, SessionManagerOptions options);
  ~SessionManager();

 private:
  const std::vector<AgentAdapterPtr> adapters_;
  const AgentPrograms agent_programs_;
  std::map<std::string, AgentRuntimePtr> runtimes_;
  SessionManagerOptions options_;
  AdapterProbe probe_;

  mutable std::mutex sessions_mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;

  // The manager's own reader loop, started with the manager when no
  // reader_executor is set; the loop's thread ends once the manager is gone
  // and every terminal it reads has ended.
  void start_own_loop();
  boost::asio::any_io_executor reader_executor();
  std::shared_ptr<boost::asio::io_context> own_loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> own_loop_guard_;
};

}  // namespace tervik::agents
