#include "core/control/frame_limit.hpp"

#include <algorithm>

namespace tervik::control {

namespace {

// The header's whole length once its first two bytes are known.
std::size_t header_length(const unsigned char* header) {
  std::size_t length = 2;
  unsigned short_length = header[1] & 0x7Fu;
  if (short_length == 126) length += 2;
  if (short_length == 127) length += 8;
  if (header[1] & 0x80u) length += 4;  // masking key
  return length;
}

std::uint64_t payload_length(const unsigned char* header) {
  unsigned short_length = header[1] & 0x7Fu;
  if (short_length < 126) return short_length;
  std::size_t bytes = short_length == 126 ? 2 : 8;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | header[2 + i];
  return value;
}

}  // namespace

bool FrameScanner::feed(std::string_view bytes) noexcept {
  while (!refused_ && !bytes.empty()) {
    if (payload_left_ > 0) {
      auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
      payload_left_ -= skip;
      bytes.remove_prefix(skip);
      continue;
    }
    header_[header_size_++] = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    if (header_size_ < 2 || header_size_ < header_length(header_)) continue;
    std::uint64_t length = payload_length(header_);
    header_size_ = 0;
    if (length > limit_) {
      refused_ = true;
      break;
    }
    payload_left_ = length;
  }
  return !refused_;
}

}  // namespace tervik::control
