// WebSocket frame limit: follows the frame headers in one direction of a
// WebSocket byte stream, so that a frame announcing more payload than the
// limit is refused from its header, before any of its payload is read.
//
// The WebSocket library limits whole messages only; the connection's read
// path hands every byte it reads to a `FrameScanner` as well:
//
//     FrameScanner frames(WEBSOCKET_FRAME_LIMIT);
//     if (!frames.feed(bytes_just_read)) fail the read;  // a frame over the limit
//
// Payloads are skipped by counting; only the 2 to 14 header bytes of each
// frame are looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tervik::control {

class FrameScanner {
 public:
  explicit FrameScanner(std::uint64_t limit) noexcept : limit_(limit) {}

  // Takes the next bytes of the stream, in order. False once a frame header
  // has announced a payload longer than the limit; it stays false.
  bool feed(std::string_view bytes) noexcept;

  // Whether a frame over the limit has been seen.
  bool refused() const noexcept { return refused_; }

 private:
  std::uint64_t limit_;
  std::uint64_t payload_left_ = 0;  // payload bytes of the current frame still to come
  unsigned char header_[14] = {};   // the header read so far
  std::size_t header_size_ = 0;
  bool refused_ = false;
};

}  // namespace tervik::control
