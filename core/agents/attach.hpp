// Attach messages and the session output broadcast.
//
// A viewer and a session exchange two kinds of message. From the viewer:
// `AttachInput` (bytes to type), `AttachResize` (a new terminal size) and
// `AttachDetach`. From the session: `AttachOutput` (raw terminal output, a
// shared immutable buffer, so one chunk reaches any number of viewers
// without copies) and `AttachExit` (the program ended, with its code when
// known). Each has a binary form, one message per carrier message, no
// length field:
//
//     client: 0x01 data... | 0x02 cols(u16 BE) rows(u16 BE) | 0x03
//     server: 0x01 data... | 0x02 [decimal exit code]
//
//     std::string wire = encode_attach_server_message(AttachExit{137});  // "\x02" "137"
//     AttachClientMessage m = decode_attach_client_message(frame);       // or throws
//
// `OutputBroadcast` is a session's fan-out of `AttachServerMessage` values to
// its viewers: a ring of `OUTPUT_BROADCAST_SLOTS` values. The sender never
// waits. A receiver that falls more than the ring behind silently skips to
// the oldest value the ring still holds, so a slow viewer loses output
// rather than slowing the session or the other viewers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tervik::agents {

// Bytes travel in std::string buffers throughout the attach code.
using SharedBytes = std::shared_ptr<const std::string>;

// Bytes to write to the session's terminal, unchanged.
struct AttachInput {
  std::string data;
  friend bool operator==(const AttachInput&, const AttachInput&) = default;
};
// A new terminal size in character cells.
struct AttachResize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const AttachResize&, const AttachResize&) = default;
};
// The viewer leaves; the session keeps running.
struct AttachDetach {
  friend bool operator==(const AttachDetach&, const AttachDetach&) = default;
};
using AttachClientMessage = std::variant<AttachInput, AttachResize, AttachDetach>;

// Terminal output, raw. `data` is never null.
struct AttachOutput {
  SharedBytes data;
  friend bool operator==(const AttachOutput& a, const AttachOutput& b) { return *a.data == *b.data; }
};
// The agent process ended.
struct AttachExit {
  std::optional<std::int32_t> code;
  friend bool operator==(const AttachExit&, const AttachExit&) = default;
};
using AttachServerMessage = std::variant<AttachOutput, AttachExit>;

// An `AttachOutput` holding a copy of `bytes`.
AttachOutput make_output(std::string bytes);

// The binary forms.
std::string encode_attach_client_message(const AttachClientMessage& message);
// The tag byte that opens the binary form of Output, for a caller that sends
// the tag and the output's bytes as they stand (a replay of the whole
// scrollback is not copied again).
inline constexpr char ATTACH_OUTPUT_TAG = 0x01;
// Fails with "bad client message".
AttachClientMessage decode_attach_client_message(std::string_view bytes);
std::string encode_attach_server_message(const AttachServerMessage& message);
// Fails with "bad server message" for an empty or unknown message; an exit
// whose code does not parse is an exit without a code.
AttachServerMessage decode_attach_server_message(std::string_view bytes);

// The same forms for code that carries messages on without looking inside
// them (a relay between a viewer and a session of another machine): the
// binary form appended to `out` (after a frame header, say), and a message
// from its form split after the tag byte, taking `body` as it stands (the
// bytes of input and output are not copied again). Failures as above.
void append_attach_client_message(std::string& out, const AttachClientMessage& message);
void append_attach_server_message(std::string& out, const AttachServerMessage& message);
AttachClientMessage attach_client_message(char tag, std::string body);
AttachServerMessage attach_server_message(char tag, std::string body);

// Capacity of a session's output broadcast.
constexpr std::size_t OUTPUT_BROADCAST_SLOTS = 1024;  // messages

class OutputReceiver;

// The sending side of a session's output broadcast. Shared by the session
// and every receiver; thread-safe.
class OutputBroadcast : public std::enable_shared_from_this<OutputBroadcast> {
 public:
  static std::shared_ptr<OutputBroadcast> create(std::size_t slots = OUTPUT_BROADCAST_SLOTS);

  // The wake-ups of waiting receivers (see OutputReceiver::wait_async).
  using Wakes = std::vector<std::function<void()>>;

  // Delivers `message` to every receiver that exists now; with none it is
  // dropped. Never waits for a receiver. The waiting receivers are woken
  // before it returns, or, with `wakes`, their wake-ups are added there for
  // a caller that holds a lock of its own to run once it has let go (a
  // wake-up may resume the receiver's task right there).
  void send(AttachServerMessage message, Wakes* wakes = nullptr);

  // A new receiver that sees every message sent after this call.
  OutputReceiver subscribe();

  // Ends the broadcast: receivers get what is still held, then the end.
  void close();

  // Receivers alive now.
  std::size_t receiver_count() const;

  explicit OutputBroadcast(std::size_t slots);

 private:
  friend class OutputReceiver;
  using Waker = std::function<void()>;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::optional<AttachServerMessage>> slots_;
  std::uint64_t next_ = 0;  // sequence number of the next message
  bool closed_ = false;
  std::size_t receivers_ = 0;
  std::vector<Waker> wakers_;  // one-shot, taken by the next send or close
};

// One subscription to an `OutputBroadcast`. Move-only; used by one thread or
// task at a time.
class OutputReceiver {
 public:
  // What one receive gave.
  enum class Outcome { message, empty, closed, timed_out };
  struct Received {
    Outcome outcome;
    std::optional<AttachServerMessage> message;  // set for Outcome::message
  };

  OutputReceiver() = default;
  OutputReceiver(OutputReceiver&& other) noexcept;
  OutputReceiver& operator=(OutputReceiver&& other) noexcept;
  OutputReceiver(const OutputReceiver&) = delete;
  OutputReceiver& operator=(const OutputReceiver&) = delete;
  ~OutputReceiver();

  // The next message without waiting: message, empty or closed.
  Received try_recv();

  // Waits up to `limit` (blocking the calling thread): message, closed or
  // timed_out.
  Received recv_for(std::chrono::milliseconds limit);

  // For async callers: when nothing is ready, registers `wake` to be called
  // once (from the sending thread) when a message arrives or the broadcast
  // closes, and returns true; returns false without registering when a
  // message or the end is ready already. `wake` must only schedule work.
  bool wait_async(std::function<void()> wake);

  // Whether this receiver is attached to a broadcast.
  explicit operator bool() const { return static_cast<bool>(broadcast_); }

 private:
  friend class OutputBroadcast;
  OutputReceiver(std::shared_ptr<OutputBroadcast> broadcast, std::uint64_t cursor);
  std::optional<Received> take_locked();
  void release();

  std::shared_ptr<OutputBroadcast> broadcast_;
  std::uint64_t cursor_ = 0;
};

}  // namespace tervik::agents
