// The frame scanner on WebSocket byte streams cut at every place.
#include <gtest/gtest.h>

#include "core/control/frame_limit.hpp"

namespace tervik::control {
namespace {

// A frame header for `length` payload bytes, masked or not (key 0).
std::string header(std::uint64_t length, bool masked) {
  std::string h(1, '\x82');
  char mask = masked ? '\x80' : '\0';
  if (length < 126) {
    h += static_cast<char>(mask | static_cast<char>(length));
  } else if (length < 65536) {
    h += static_cast<char>(mask | 126);
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xff);
  } else {
    h += static_cast<char>(mask | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xff);
  }
  if (masked) h += std::string(4, '\0');
  return h;
}

TEST(FrameScanner, FollowsFramesOfEverySizeInPiecesOfEverySize) {
  const unsigned long long limit = 70000;
  std::string stream;
  for (std::uint64_t length : {0ull, 5ull, 125ull, 126ull, 65535ull, 65536ull, limit}) {
    for (bool masked : {false, true}) stream += header(length, masked) + std::string(length, 'x');
  }
  for (std::size_t piece : {1ul, 2ul, 3ul, 13ul, 4096ul, stream.size()}) {
    SCOPED_TRACE(piece);
    FrameScanner scanner(limit);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(scanner.feed(std::string_view(stream).substr(at, piece))) << at;
    }
    // The stream ended on a frame boundary: one byte over the limit now fails.
    EXPECT_FALSE(scanner.feed(header(limit + 1, true)));
    EXPECT_TRUE(scanner.refused());
    EXPECT_FALSE(scanner.feed("\x82\x00"));
  }
}

TEST(FrameScanner, RefusesFromTheHeaderBeforeThePayload) {
  for (std::uint64_t length : {126ull, 65536ull, 1ull << 40}) {
    FrameScanner scanner(125);
    auto h = header(length, true);
    EXPECT_TRUE(scanner.feed(h.substr(0, h.size() - 1)));  // not whole yet
    EXPECT_FALSE(scanner.feed(h.substr(h.size() - 1))) << length;
  }
}

}  // namespace
}  // namespace tervik::control
