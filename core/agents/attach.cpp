/*
 * Translates attach messages to and from bytes, and fans server messages out to several readers.
 * On the wire a message is one tag byte followed by its body. For fan-out, the sender writes into
 * a fixed ring at a growing position and every receiver keeps its own cursor, so a slow reader
 * loses the oldest messages instead of delaying the sender. The broadcast's mutex guards the ring,
 * positions, receiver count and waiting callbacks. Readers either block on the condition variable
 * or register a one-time callback and then poll.
 */
#include "core/agents/attach.hpp"

#include <charconv>

#include "core/util/error.hpp"

namespace tervik::agents {

namespace {

constexpr char TAG_INPUT = 0x01;
constexpr char TAG_RESIZE = 0x02;
constexpr char TAG_DETACH = 0x03;
constexpr char TAG_OUTPUT = ATTACH_OUTPUT_TAG;
// Same value as TAG_RESIZE: each direction has its own tag set, so bytes must be decoded with the
// function for the side that sent them.
constexpr char TAG_EXIT = 0x02;
// One tag byte plus two 16-bit numbers. Decoding compares against one less, as the tag is already
// removed there.
constexpr std::size_t RESIZE_MESSAGE_SIZE = 5;  // bytes

// Merges several lambdas into one overload set for std::visit, which then picks by message type. A
// message type without a matching lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// High byte first: 300 is 0x012C and is written as 01 2C.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// The caller must ensure that at + 1 is inside the view. The casts matter where char is signed:
// without them the bytes 00 C8 would read as 65480 instead of 200.
std::uint16_t get_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

// from_chars does not accept a leading plus, so it is removed by hand; the second sign check then
// keeps "+-7" from passing as -7. Thus "+7" gives 7, while "12x", empty text and values beyond 32
// bits give no code.
std::optional<std::int32_t> parse_exit_code(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The bytes sit behind a shared pointer, so copying the message for each receiver does not copy
// the output itself.
AttachOutput make_output(std::string bytes) {
  return AttachOutput{std::make_shared<const std::string>(std::move(bytes))};
}

// Adds to what out already holds. No length is written, and decoding takes everything after the
// tag as the body, so message boundaries must come from the transport.
void append_attach_client_message(std::string& out, const AttachClientMessage& message) {
  std::visit(Overloaded{
                 [&](const AttachInput& m) {
                   out.reserve(out.size() + 1 + m.data.size());
                   out.push_back(TAG_INPUT);
                   out += m.data;
                 },
                 [&](const AttachResize& m) {
                   out.push_back(TAG_RESIZE);
                   put_u16(out, m.cols);
                   put_u16(out, m.rows);
                 },
                 [&](const AttachDetach&) { out.push_back(TAG_DETACH); },
             },
             message);
}

std::string encode_attach_client_message(const AttachClientMessage& message) {
  std::string out;
  append_attach_client_message(out, message);
  return out;
}

AttachClientMessage decode_attach_client_message(std::string_view bytes) {
  if (bytes.empty()) fail("bad client message");
  return attach_client_message(bytes.front(), std::string(bytes.substr(1)));
}

AttachClientMessage attach_client_message(char tag, std::string body) {
  switch (tag) {
    case TAG_INPUT:
      return AttachInput{std::move(body)};
    case TAG_RESIZE:
      if (body.size() != RESIZE_MESSAGE_SIZE - 1) fail("bad client message");
      return AttachResize{get_u16(body, 0), get_u16(body, 2)};
    case TAG_DETACH:
      // Any bytes after a detach tag are ignored.
      return AttachDetach{};
    default:
      fail("bad client message");
  }
}

void append_attach_server_message(std::string& out, const AttachServerMessage& message) {
  std::visit(Overloaded{
                 [&](const AttachOutput& m) {
                   out.reserve(out.size() + 1 + m.data->size());
                   out.push_back(TAG_OUTPUT);
                   out += *m.data;
                 },
                 [&](const AttachExit& m) {
                   out.push_back(TAG_EXIT);
                   // An unknown code is sent as the bare tag, and an empty body decodes to unknown
                   // again, which keeps it distinct from exit code 0.
                   if (m.code) out += std::to_string(*m.code);
                 },
             },
             message);
}

std::string encode_attach_server_message(const AttachServerMessage& message) {
  std::string out;
  append_attach_server_message(out, message);
  return out;
}

AttachServerMessage decode_attach_server_message(std::string_view bytes) {
  if (bytes.empty()) fail("bad server message");
  return attach_server_message(bytes.front(), std::string(bytes.substr(1)));
}

AttachServerMessage attach_server_message(char tag, std::string body) {
  switch (tag) {
    case TAG_OUTPUT:
      return AttachOutput{std::make_shared<const std::string>(std::move(body))};
    case TAG_EXIT:
      // Any byte that is not part of a decimal number (an invalid UTF-8
      // sequence included) leaves the code unknown.
      return AttachExit{parse_exit_code(body)};
    default:
      fail("bad server message");
  }
}

// --- broadcast ---------------------------------------------------------------

std::shared_ptr<OutputBroadcast> OutputBroadcast::create(std::size_t slots) {
  return std::make_shared<OutputBroadcast>(slots);
}

// At least one slot is needed, because positions are taken modulo the ring size.
OutputBroadcast::OutputBroadcast(std::size_t slots) : slots_(slots == 0 ? 1 : slots) {}

// Without receivers, or after close, the message is dropped and the position stays put. When wakes
// is given, the callbacks are moved to it and the caller must run them: they are no longer
// registered here.
void OutputBroadcast::send(AttachServerMessage message, Wakes* wakes) {
  std::vector<Waker> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || receivers_ == 0) return;
    // Overwrites the oldest value once the ring is full: with 4 slots, position 5 lands in slot 1
    // and replaces position 1.
    slots_[next_ % slots_.size()] = std::move(message);
    ++next_;
    wake.swap(wakers_);
  }
  ready_.notify_all();
  if (wakes) {
    for (auto& w : wake) wakes->push_back(std::move(w));
    return;
  }
  // Run outside the lock, since a callback may call try_recv or wait_async, which lock the same
  // mutex.
  for (auto& w : wake) w();
}

OutputReceiver OutputBroadcast::subscribe() {
  std::lock_guard lock(mutex_);
  ++receivers_;
  // A new receiver starts at the next position and sees only later messages, so it never reads
  // slots emptied when the last receiver left. shared_from_this requires the broadcast to be owned
  // by a shared_ptr, as create() arranges.
  return OutputReceiver(shared_from_this(), next_);
}

// Messages still in the ring stay readable; receivers get "closed" only after them. Further calls
// do nothing.
void OutputBroadcast::close() {
  std::vector<Waker> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    wake.swap(wakers_);
  }
  ready_.notify_all();
  for (auto& w : wake) w();
}

std::size_t OutputBroadcast::receiver_count() const {
  std::lock_guard lock(mutex_);
  return receivers_;
}

OutputReceiver::OutputReceiver(std::shared_ptr<OutputBroadcast> broadcast, std::uint64_t cursor)
    : broadcast_(std::move(broadcast)), cursor_(cursor) {}

// The registration moves along with the pointer, so the receiver count is unchanged. The source is
// left without a broadcast, and its destructor then has nothing to release.
OutputReceiver::OutputReceiver(OutputReceiver&& other) noexcept
    : broadcast_(std::move(other.broadcast_)), cursor_(other.cursor_) {}

OutputReceiver& OutputReceiver::operator=(OutputReceiver&& other) noexcept {
  if (this != &other) {
    release();
    broadcast_ = std::move(other.broadcast_);
    cursor_ = other.cursor_;
  }
  return *this;
}

OutputReceiver::~OutputReceiver() { release(); }

void OutputReceiver::release() {
  if (!broadcast_) return;
  {
    std::lock_guard lock(broadcast_->mutex_);
    // The last receiver gone: nobody can read the held values any more.
    if (--broadcast_->receivers_ == 0)
      for (auto& slot : broadcast_->slots_) slot.reset();
  }
  // Done after the lock's scope has ended, because this may destroy the broadcast together with
  // its mutex.
  broadcast_.reset();
}

// The caller must hold the mutex. With 4 slots, next_ at 10 and a cursor at 3, held is 4 and 3 + 4
// < 10, so the cursor jumps to 6 and positions 3 to 5 are lost; slot 2 is read next.
std::optional<OutputReceiver::Received> OutputReceiver::take_locked() {
  auto& b = *broadcast_;
  std::uint64_t held = std::min<std::uint64_t>(b.next_, b.slots_.size());
  // Fallen behind further than the ring holds: skip to its oldest value.
  if (cursor_ + held < b.next_) cursor_ = b.next_ - held;
  if (cursor_ < b.next_) {
    // Copied rather than moved out, as other receivers may still have to read this slot.
    Received r{Outcome::message, b.slots_[cursor_ % b.slots_.size()]};
    ++cursor_;
    return r;
  }
  if (b.closed_) return Received{Outcome::closed, std::nullopt};
  return std::nullopt;
}

OutputReceiver::Received OutputReceiver::try_recv() {
  if (!broadcast_) return {Outcome::closed, std::nullopt};
  std::lock_guard lock(broadcast_->mutex_);
  if (auto r = take_locked()) return std::move(*r);
  return {Outcome::empty, std::nullopt};
}

OutputReceiver::Received OutputReceiver::recv_for(std::chrono::milliseconds limit) {
  if (!broadcast_) return {Outcome::closed, std::nullopt};
  // Fixed once, so wake-ups that bring nothing for this receiver do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(broadcast_->mutex_);
  for (;;) {
    if (auto r = take_locked()) return std::move(*r);
    if (broadcast_->ready_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A message can arrive between the timeout and regaining the lock, so the ring is checked
      // once more.
      if (auto r = take_locked()) return std::move(*r);
      return {Outcome::timed_out, std::nullopt};
    }
  }
}

// False means the callback was not stored and the caller should receive right away. Check and
// registration share one lock, so no send can slip in between and go unnoticed. A stored callback
// is used up by one send or close and must be registered again for the next wait.
bool OutputReceiver::wait_async(std::function<void()> wake) {
  if (!broadcast_) return false;
  std::lock_guard lock(broadcast_->mutex_);
  auto& b = *broadcast_;
  if (cursor_ < b.next_ || b.closed_) return false;
  b.wakers_.push_back(std::move(wake));
  return true;
}

}  // namespace tervik::agents
