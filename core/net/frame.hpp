// Peer frames: how one `Request` or `Response` travels on a peer stream.
//
// A frame is a 4-byte big-endian body length, then the body: one JSON value
// in compact form. Readers refuse a length above FRAME_BODY_LIMIT before they
// read any of the body, and grow their buffer as the bytes arrive, so a peer
// that announces a large frame and sends little costs little. Nothing
// follows a frame on its own: what comes after it on the stream (nothing,
// tunnel bytes, file bytes or attach frames) is the caller's business, and
// writing a frame neither flushes nor finishes the stream.
//
//     co_await write_frame(stream.send, Request{RequestStatus{}});
//     Response reply = co_await read_response_frame(stream.recv);
//
// Read failures carry the step as their outer message: "reading frame
// length" (the stream ended within the 4 length bytes: "unexpected end of
// file"), "frame too large: {} bytes", "reading frame" (the stream ended
// within the body: "early eof") or "decoding frame" over the JSON reader's
// message (only white space may follow the value).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/net/protocol.hpp"
#include "core/net/transport/transport.hpp"
#include "core/util/error.hpp"

namespace tervik::net {

// Largest frame body a reader accepts.
inline constexpr std::size_t FRAME_BODY_LIMIT = 16 * 1024 * 1024;  // bytes
// Bytes of the length prefix.
inline constexpr std::size_t FRAME_HEADER_BYTES = 4;
// How much a reader's buffer grows by at most per read.
inline constexpr std::size_t FRAME_READ_CHUNK = 64 * 1024;  // bytes

// The 4-byte big-endian prefix of a body of `length` bytes.
std::array<std::uint8_t, FRAME_HEADER_BYTES> frame_header(std::uint32_t length);

// The frame of `body`: its prefix, then the body.
std::string encode_frame(std::string_view body);

// Anything with `read_some(std::span<std::uint8_t>) -> awaitable<std::size_t>`
// (0 at the end of the stream), as transport::RecvStream has.
template <class S>
concept ByteSource = requires(S& s, std::span<std::uint8_t> b) {
  { s.read_some(b) } -> std::same_as<boost::asio::awaitable<std::size_t>>;
};

namespace detail {
// Reads exactly `buffer.size()` bytes; false when the stream ends first.
template <ByteSource S>
boost::asio::awaitable<bool> fill(S& source, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    std::size_t n = co_await source.read_some(buffer.subspan(got));
    if (n == 0) co_return false;
    got += n;
  }
  co_return true;
}

[[noreturn]] void throw_read_failure(std::string_view step, std::exception_ptr cause);
}  // namespace detail

// Reads one frame's body, undecoded (the failures of the header above, but
// not "decoding frame").
template <ByteSource S>
boost::asio::awaitable<std::string> read_frame_body(S& source) {
  std::array<std::uint8_t, FRAME_HEADER_BYTES> header{};
  std::exception_ptr failure;
  bool complete = false;
  try {
    complete = co_await detail::fill(source, std::span<std::uint8_t>(header));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) detail::throw_read_failure("reading frame length", failure);
  if (!complete) throw Error(std::vector<std::string>{"reading frame length", "unexpected end of file"});

  std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > FRAME_BODY_LIMIT) fail("frame too large: {} bytes", length);

  // The buffer grows with what arrives, never ahead of it by more than one
  // chunk.
  std::string body;
  body.reserve(std::min<std::size_t>(length, FRAME_READ_CHUNK));
  try {
    while (body.size() < length) {
      std::size_t have = body.size();
      std::size_t want = std::min<std::size_t>(length - have, FRAME_READ_CHUNK);
      body.resize(have + want);
      std::span<std::uint8_t> room(reinterpret_cast<std::uint8_t*>(body.data()) + have, want);
      std::size_t n = co_await source.read_some(room);
      body.resize(have + n);
      if (n == 0) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) detail::throw_read_failure("reading frame", failure);
  if (body.size() < length) throw Error(std::vector<std::string>{"reading frame", "early eof"});
  co_return body;
}

// Largest attach frame (one encoded attach message) a reader accepts.
inline constexpr std::size_t ATTACH_FRAME_LIMIT = 4 * 1024 * 1024;  // bytes

// Reads one attach frame: the 4-byte big-endian length, then that many
// bytes of one encoded attach message. Nothing when the stream ends before
// a frame begins; a length above ATTACH_FRAME_LIMIT fails with "attach
// message too large" before anything more is read; a stream that ends
// inside a frame fails with "early eof"; read failures pass unchanged.
template <ByteSource S>
boost::asio::awaitable<std::optional<std::string>> read_attach_frame(S& source) {
  std::array<std::uint8_t, FRAME_HEADER_BYTES> header{};
  std::size_t got = 0;
  while (got < header.size()) {
    std::size_t n = co_await source.read_some(std::span<std::uint8_t>(header).subspan(got));
    if (n == 0) {
      if (got == 0) co_return std::nullopt;
      fail("early eof");
    }
    got += n;
  }
  std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > ATTACH_FRAME_LIMIT) fail("attach message too large");
  std::string body;
  body.reserve(std::min<std::size_t>(length, FRAME_READ_CHUNK));
  while (body.size() < length) {
    std::size_t have = body.size();
    std::size_t want = std::min<std::size_t>(length - have, FRAME_READ_CHUNK);
    body.resize(have + want);
    std::span<std::uint8_t> room(reinterpret_cast<std::uint8_t*>(body.data()) + have, want);
    std::size_t n = co_await source.read_some(room);
    body.resize(have + n);
    if (n == 0) fail("early eof");
  }
  co_return body;
}

// How much an AttachFrameReader asks the stream for at once.
inline constexpr std::size_t ATTACH_READ_CHUNK = 16 * 1024;  // bytes

// Reads attach frames one after another with the results of
// read_attach_frame, but takes the stream's bytes as they come, up to
// ATTACH_READ_CHUNK at a time, so that a frame (or several) that arrived
// together costs one read of the stream instead of two reads each. The
// buffer grows with what arrives, never by more than one chunk ahead of
// it. A read that was cancelled keeps what it had taken for the next one.
//
//     AttachFrameReader frames(recv);
//     while (auto frame = co_await frames.next()) use(*frame);
template <ByteSource S>
class AttachFrameReader {
 public:
  explicit AttachFrameReader(S& source) : source_(&source) {}

  // The next frame's message; nothing at the end of the stream between two
  // frames.
  boost::asio::awaitable<std::optional<std::string>> next() {
    auto length = co_await next_length();
    if (!length) co_return std::nullopt;
    co_return take(0, *length);
  }

  // The next frame's message split after its first byte (an attach
  // message's tag): that byte and the rest, which comes straight from the
  // stream's bytes, for a caller that passes it on as it stands. Nothing at
  // the end of the stream between two frames; an empty message fails with
  // "empty attach message".
  boost::asio::awaitable<std::optional<std::pair<char, std::string>>> next_split() {
    auto length = co_await next_length();
    if (!length) co_return std::nullopt;
    if (*length == 0) fail("empty attach message");
    char tag = buf_[pos_ + FRAME_HEADER_BYTES];
    co_return std::pair<char, std::string>(tag, take(1, *length));
  }

 private:
  std::size_t buffered() const { return buf_.size() - pos_; }

  // Reads up to the end of the next frame: its length once it is all
  // buffered, nothing at the end of the stream between two frames.
  boost::asio::awaitable<std::optional<std::uint32_t>> next_length() {
    if (!co_await fill(FRAME_HEADER_BYTES)) {
      if (buffered() == 0) co_return std::nullopt;
      fail("early eof");
    }
    const auto* h = reinterpret_cast<const std::uint8_t*>(buf_.data() + pos_);
    std::uint32_t length =
        (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
    if (length > ATTACH_FRAME_LIMIT) fail("attach message too large");
    if (!co_await fill(FRAME_HEADER_BYTES + length)) fail("early eof");
    co_return length;
  }

  // The buffered frame of `length` bytes without its first `skip` bytes;
  // the frame is consumed.
  std::string take(std::size_t skip, std::uint32_t length) {
    std::string message = buf_.substr(pos_ + FRAME_HEADER_BYTES + skip, length - skip);
    pos_ += FRAME_HEADER_BYTES + length;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (buf_.capacity() > 4 * ATTACH_READ_CHUNK) buf_.shrink_to_fit();
    }
    return message;
  }

  // Reads until `n` bytes are buffered; false when the stream ends first.
  boost::asio::awaitable<bool> fill(std::size_t n) {
    while (buffered() < n) {
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      std::size_t have = buf_.size();
      buf_.resize(have + ATTACH_READ_CHUNK);
      std::size_t got = 0;
      try {
        got = co_await source_->read_some(
            std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf_.data()) + have, ATTACH_READ_CHUNK));
      } catch (...) {
        buf_.resize(have);
        throw;
      }
      buf_.resize(have + got);
      if (got == 0) co_return false;
    }
    co_return true;
  }

  S* source_;
  std::string buf_;
  std::size_t pos_ = 0;  // where the next frame begins in buf_
};

// Decodes a request frame's body; failures under "decoding frame".
Request decode_peer_request(std::string_view body);
// Decodes a reply frame's body; failures under "decoding frame".
Response decode_peer_response(std::string_view body);

// Reads and decodes one request frame.
template <ByteSource S>
boost::asio::awaitable<Request> read_request_frame(S& source) {
  std::string body = co_await read_frame_body(source);
  co_return decode_peer_request(body);
}

// Reads and decodes one reply frame.
template <ByteSource S>
boost::asio::awaitable<Response> read_response_frame(S& source) {
  std::string body = co_await read_frame_body(source);
  co_return decode_peer_response(body);
}

// Serialises `request` (compact JSON) and writes it as one frame.
boost::asio::awaitable<void> write_frame(transport::SendStream& send, const Request& request);
// Serialises `response` and writes it as one frame (the serving side).
boost::asio::awaitable<void> write_response_frame(transport::SendStream& send, const Response& response);

}  // namespace tervik::net
