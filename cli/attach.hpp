// The terminal attach client: joins the user's terminal to one agent
// session through the daemon's attach WebSocket.
//
// The terminal goes into raw mode; every byte typed goes to the session
// unchanged and the session's output goes to standard output unchanged,
// written message by message. Both run on the command's one event loop:
// standard input is read there (on Linux; elsewhere a thread reads it) and
// each chunk is sent from the read's handler, and each message of the
// daemon is written out from its read's handler as far as the terminal
// takes it at once (below). Window size changes (SIGWINCH)
// are passed on. Ctrl-] (0x1D) detaches: the bytes before it are sent, the
// rest of that chunk is dropped. The attach ends at the detach key, the
// session's exit, the end of the connection or the end of standard input;
// then the terminal is restored, one closing line goes to standard error
// and the process exits with status 0:
//
//     [detached — the session keeps running; reattach with `tervik agent attach 0badf00d`]
//     [session ended with exit code 0]
//     [connection to the daemon lost]
//
// What the terminal does not take at once (all of the output where standard
// output cannot be made non-blocking) goes to it from a thread of its own,
// through a buffer of ATTACH_OUTPUT_BUFFER bytes (past it the oldest
// messages are dropped): a terminal that takes nothing for a while blocks
// only that thread, and the loop keeps reading the daemon's messages and
// answering its pings, so the daemon never takes the viewer for gone.
//
//     co_await attach_terminal(client, machine_id_hex, "0badf00d");   // returns only by throwing
//
// The control token travels in the WebSocket handshake's authorization
// header, never in the URL. The terminal is restored on every way out once
// raw mode was entered (normal end, failure, unwinding).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/control/client.hpp"

namespace tervik::cli {

// Largest chunk read from standard input at once.
constexpr std::size_t ATTACH_INPUT_CHUNK = 1024;  // bytes
// Chunks of input waiting for the attach loop at most.
constexpr std::size_t ATTACH_INPUT_QUEUE = 64;  // chunks
// Output waiting for a terminal that does not take it, at most; past it the
// oldest messages are dropped (twice a full scrollback's replay).
constexpr std::size_t ATTACH_OUTPUT_BUFFER = 1024 * 1024;  // bytes
// The detach key, Ctrl-].
constexpr char DETACH_KEY = 0x1D;

// A terminal size in character cells; 120 by 36 when none is known.
struct TerminalSize {
  std::uint16_t cols = 120;
  std::uint16_t rows = 36;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// The window size of /dev/tty (of standard output when /dev/tty cannot be
// opened), else `tput cols` and `tput lines`; nothing when neither gives
// one (tput's 0 counts as none).
std::optional<TerminalSize> query_terminal_size();

// The attach route's path and query: "/v1/agents/{machine}/{id}/attach?cols=&rows=",
// machine and id form-encoded.
std::string attach_target(std::string_view machine, std::string_view id, TerminalSize size);

// How an attach ended: no exit seen, or the session's exit with its code
// when it carried one; without an exit, whether the connection was lost
// (a receive error rather than the daemon's own close).
struct AttachEnd {
  bool exited = false;
  std::optional<std::int32_t> code;
  bool lost = false;
};

// The closing line for `end` (with its leading "\r\n" and final "\n").
std::string attach_closing_line(const AttachEnd& end, std::string_view id);

// What an input chunk sends: the bytes before the first detach key (all of
// them when there is none), and whether the key was there.
struct InputSplit {
  std::string_view send;
  bool detach = false;
};
InputSplit split_at_detach_key(std::string_view chunk);

// Puts the terminal into raw mode for its lifetime (see the header).
class RawModeGuard {
 public:
  // Enters raw mode on standard input when it is a terminal, else on
  // /dev/tty; throws the system error when there is no terminal. Entering
  // while raw mode is held already does nothing.
  RawModeGuard();
  ~RawModeGuard();
  RawModeGuard(const RawModeGuard&) = delete;
  RawModeGuard& operator=(const RawModeGuard&) = delete;

  // Restores the terminal now (at most once).
  void release() noexcept;

 private:
  bool held_ = true;
};

// Runs the attach (see the header). Ends the process with status 0 at a
// normal end; throws on failure: "attaching to the session" over the
// connection's failure, "enabling raw terminal mode" over the system's,
// "bad server message", or the failed send or write.
boost::asio::awaitable<void> attach_terminal(const control::ControlClient& client, std::string machine, std::string id);

}  // namespace tervik::cli
