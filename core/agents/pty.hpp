// Pseudo-terminals: a child process on the terminal's child side.
//
// `open_pty` opens a master/child pair with a size; `spawn_on_pty` forks a
// clean child on the child side (a new session with the terminal as its
// controlling terminal, standard streams on it, default signal
// dispositions, no other inherited descriptors, the command's working
// directory and explicit environment) and closes the daemon's child-side
// handle. `Pty` owns the master: read, write, resize. The master is
// non-blocking: `read` waits in poll(2) where a plain descriptor would block,
// and `write_now` writes only what fits at once; what does not fit is the
// session's writer's to finish (core/agents/pty_writer.hpp).
//
//     Pty pty = open_pty(36, 120);
//     pid_t pid = spawn_on_pty(pty, command);  // throws with the exec error
//     std::size_t typed = pty.write_now("y\r");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/agents/runtime.hpp"

namespace tervik::agents {

// The master side of a pseudo-terminal. Move-only; closes its descriptors.
class Pty {
 public:
  Pty() = default;
  Pty(int master, int child) : master_(master), child_(child) {}
  Pty(Pty&& other) noexcept;
  Pty& operator=(Pty&& other) noexcept;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();

  int master() const { return master_; }
  int child() const { return child_; }

  // Closes the daemon's handle of the child side.
  void close_child();

  // Reads at most `size` bytes; 0 at end (the child side is closed) or on
  // error. Blocks until there is something to read.
  std::size_t read(char* buffer, std::size_t size);

  // Writes what the terminal takes without waiting: the number of leading
  // bytes written, fewer than `bytes.size()` (maybe 0) when its input buffer
  // is full. Throws the system error of a failed write.
  std::size_t write_now(std::string_view bytes);

  // Sets the size; the kernel signals SIGWINCH to the terminal's foreground
  // process group when it changes. Throws on failure.
  void resize(std::uint16_t rows, std::uint16_t cols);

 private:
  int master_ = -1;
  int child_ = -1;
};

// Opens a new pseudo-terminal of `rows` x `cols` (pixel sizes 0), its
// master non-blocking.
Pty open_pty(std::uint16_t rows, std::uint16_t cols);

// Starts `command` on the child side of `pty` and closes the daemon's
// child-side handle, whether or not the start worked. Returns the process
// id; throws the system error of the failed fork or exec.
pid_t spawn_on_pty(Pty& pty, const PtyCommand& command);

// Longest thread name the operating system keeps, without the final NUL.
#if defined(__APPLE__)
constexpr std::size_t THREAD_NAME_LIMIT = 63;  // bytes
#else
constexpr std::size_t THREAD_NAME_LIMIT = 15;  // bytes
#endif

// Names the calling thread, cut to THREAD_NAME_LIMIT.
void set_current_thread_name(const std::string& name);

}  // namespace tervik::agents
