// Terminal input: the one writer of a session's terminal.
//
// Every byte typed into a session goes through its `PtyWriter`. What the
// terminal takes at once is written on the calling thread without waiting
// (keystrokes nearly always fit); the rest waits in a bounded queue, and a
// thread of the writer's own ("tervik-in-{id}", started when a write has to
// wait and ended when nothing waits any longer) writes it as the agent reads.
// No thread of a shared pool ever waits on a terminal. Writes are whole and
// in order: the bytes of one write are never interleaved with another's.
//
// A write that has to wait ends exactly once, through its completion: all
// bytes written; a failed write (the system error); the agent has read none
// of its input for `INPUT_STALL_LIMIT`; the terminal hung up (the program
// closed its side); or the session ended (`close`). A write is refused at
// once when `INPUT_QUEUE_LIMIT` bytes are waiting already, and after `close`.
//
//     auto writer = PtyWriter::create(terminal, "0badf00d");
//     auto outcome = writer->write("y\r", [](std::exception_ptr failure) {
//       // called later, from the writer's thread, only when the outcome is `queued`
//     });
//     writer->close("session 0badf00d has ended");  // ends every waiting write
//     writer->write_blocking("ls\r");              // waits for the outcome
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/agents/pty.hpp"

namespace tervik::agents {

// Bytes that may wait for one terminal; a write that would go beyond is
// refused. A single write of any size is taken when nothing waits.
constexpr std::size_t INPUT_QUEUE_LIMIT = 1024 * 1024;  // bytes
// Waiting writes fail when the agent has read none of its input this long.
constexpr std::chrono::milliseconds INPUT_STALL_LIMIT{10000};  // ms
// How often the writer's thread looks at the state while the terminal is full.
constexpr std::chrono::milliseconds INPUT_POLL_TICK{100};  // ms

class PtyWriter : public std::enable_shared_from_this<PtyWriter> {
 public:
  // The failure of a write that had to wait, or null when all of it was
  // written. Called once, without any lock of the writer held.
  using Completion = std::function<void(std::exception_ptr failure)>;

  // What `write` did with the bytes.
  enum class Outcome {
    written,  // all of them, at once; the completion is never called
    queued,   // some wait; the completion tells how the write ended
  };

  // A writer for the terminal of session `id`, which its failure texts
  // ("session {id} ...") and its thread's name show.
  static std::shared_ptr<PtyWriter> create(std::shared_ptr<Pty> terminal, std::string id,
                                           std::chrono::milliseconds stall_limit = INPUT_STALL_LIMIT);

  // Writes `bytes`: what the terminal takes now on this thread, the rest
  // later. Throws, and keeps nothing, when the writer is closed (its reason),
  // the queue is full ("session {} is not reading its input: {} bytes are
  // waiting already"), the first write fails (the system error) or the
  // thread cannot be started.
  Outcome write(std::string_view bytes, Completion done);

  // `write`, then waits for the outcome; throws the failure.
  void write_blocking(std::string_view bytes);

  // Refuses every later write with `reason` and ends every waiting one with
  // it; lets go of the terminal. Only the first call counts.
  void close(const std::string& reason);

  // Bytes waiting now.
  std::size_t waiting() const;

  PtyWriter(std::shared_ptr<Pty> terminal, std::string id, std::chrono::milliseconds stall_limit);

 private:
  struct Pending {
    std::string bytes;      // not yet written
    std::size_t total = 0;  // bytes of the whole write
    Completion done;
  };
  struct Finished {
    Completion done;
    std::exception_ptr failure;
  };

  void run(std::shared_ptr<Pty> terminal);
  // Moves every waiting write, failed with `failure`, into `out`.
  void fail_all(std::exception_ptr failure, std::deque<Finished>& out);
  // Writes what the terminal takes of the waiting writes into `out` as they end.
  void write_waiting(Pty& terminal, std::deque<Finished>& out);

  const std::string id_;
  const std::chrono::milliseconds stall_limit_;

  mutable std::mutex mutex_;           // every write into the terminal is made under it
  std::shared_ptr<Pty> terminal_;      // null once closed
  std::optional<std::string> closed_;  // the reason, once closed
  std::deque<Pending> queue_;
  std::size_t waiting_ = 0;                            // bytes in queue_
  bool running_ = false;                               // the thread runs (it does while queue_ is not empty)
  std::chrono::steady_clock::time_point progress_at_;  // newest write that took bytes
};

}  // namespace tervik::agents
