// Peer frames and attach frames: their limits and every way a read fails.
#include "core/net/frame.hpp"

#include "core/agents/attach.hpp"
#include "tests/support/error_text.hpp"
#include "core/util/json.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

using tervik::agents::decode_attach_client_message;
using tervik::agents::decode_attach_server_message;

namespace tervik::net {
namespace {

namespace asio = boost::asio;

// A stream of fixed bytes that hands out at most `chunk` bytes per read and
// remembers how much the reader asked for and took.
struct FakeSource {
  std::string data;
  std::size_t chunk = std::numeric_limits<std::size_t>::max();
  std::size_t pos = 0;
  std::size_t largest_ask = 0;

  boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) {
    largest_ask = std::max(largest_ask, buffer.size());
    std::size_t n = std::min({buffer.size(), data.size() - pos, chunk});
    std::memcpy(buffer.data(), data.data() + pos, n);
    pos += n;
    co_return n;
  }
};

template <class T>
T run(boost::asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

std::string header(std::uint32_t length) {
  auto h = frame_header(length);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

std::string failure(FakeSource& source) {
  return tervik::testing::error_text([&] { run(read_request_frame(source)); }, "(read)");
}

TEST(PeerFrame, LengthLimits) {
  // Exactly the limit is read: a status request padded with white space.
  std::string body = R"({"kind":"status"})";
  body.resize(FRAME_BODY_LIMIT, ' ');
  FakeSource at_limit{header(FRAME_BODY_LIMIT) + body};
  EXPECT_EQ(run(read_request_frame(at_limit)), Request{RequestStatus{}});

  // One byte more is refused before any of the body is read.
  FakeSource over{header(FRAME_BODY_LIMIT + 1) + body + " "};
  EXPECT_EQ(failure(over), "frame too large: 16777217 bytes");
  EXPECT_EQ(over.pos, FRAME_HEADER_BYTES);

  // An empty body is no JSON value.
  FakeSource empty{header(0)};
  EXPECT_EQ(failure(empty).rfind("decoding frame: ", 0), 0u) << failure(empty);
}

TEST(PeerFrame, ReadFailuresNameTheirStep) {
  struct Case {
    std::string bytes;
    std::string text;  // the failure, or its beginning when it ends in "*"
  };
  const Case cases[] = {
      {"", "reading frame length: unexpected end of file"},
      {std::string("\0\0", 2), "reading frame length: unexpected end of file"},
      {header(20) + R"({"kind":)", "reading frame: early eof"},
      {header(20) + R"({"kind":"status"} x  )", "decoding frame: trailing characters*"},
      {header(17) + R"({"kind":"Status"})", "decoding frame: unknown variant `Status`, expected one of `status`*"},
      {header(19) + R"({"kind":"status"}  )", ""},
  };
  for (const auto& c : cases) {
    FakeSource s{c.bytes, 3};
    std::string got = failure(s);
    if (c.text.empty()) {
      EXPECT_EQ(got, "(read)") << c.bytes;
    } else if (c.text.back() == '*') {
      EXPECT_EQ(got.rfind(c.text.substr(0, c.text.size() - 1), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.text);
    }
  }
}

TEST(PeerFrame, BufferGrowsWithTheBytesThatArrive) {
  // A peer that announces the largest frame and sends ten bytes costs one
  // read chunk, not 16 MiB.
  FakeSource s{header(FRAME_BODY_LIMIT) + "0123456789"};
  EXPECT_EQ(failure(s), "reading frame: early eof");
  EXPECT_LE(s.largest_ask, FRAME_READ_CHUNK);
}

TEST(PeerFrame, WrittenFormReadsBack) {
  Request request{RequestAgentInput{"1a2b3c4d", "y\r"}};
  std::string frame = encode_frame(json::to_json_compact(request));
  EXPECT_EQ(frame.substr(0, 4), header(static_cast<std::uint32_t>(frame.size() - 4)));
  FakeSource s{frame, 1};
  EXPECT_EQ(run(read_request_frame(s)), request);

  Response reply{ResponseError{"no circle"}};
  FakeSource r{encode_frame(json::to_json_compact(reply))};
  EXPECT_EQ(run(read_response_frame(r)), reply);
}

std::string attach_failure(FakeSource& source) {
  try {
    auto frame = run(read_attach_frame(source));
    return frame ? "frame of " + std::to_string(frame->size()) : "end";
  } catch (const Error& e) {
    return e.text();
  }
}

TEST(AttachFrame, LengthLimits) {
  FakeSource at_limit{header(ATTACH_FRAME_LIMIT) + std::string(ATTACH_FRAME_LIMIT, 'x')};
  EXPECT_EQ(attach_failure(at_limit), "frame of 4194304");

  FakeSource over{header(ATTACH_FRAME_LIMIT + 1) + std::string(ATTACH_FRAME_LIMIT + 1, 'x')};
  EXPECT_EQ(attach_failure(over), "attach message too large");
  EXPECT_EQ(over.pos, FRAME_HEADER_BYTES);

  // An empty message reads as one, and it decodes to nothing valid.
  FakeSource empty{header(0)};
  EXPECT_EQ(attach_failure(empty), "frame of 0");
  EXPECT_THROW(decode_attach_server_message(""), Error);
  EXPECT_THROW(decode_attach_client_message(""), Error);

  FakeSource none{""};
  EXPECT_EQ(attach_failure(none), "end");
  FakeSource cut{header(10) + "abc", 2};
  EXPECT_EQ(attach_failure(cut), "early eof");
  FakeSource cut_header{std::string("\0\0", 2)};
  EXPECT_EQ(attach_failure(cut_header), "early eof");
}

// The frames a reader gives until the end or a failure, as "frame of N"
// lines and the ending.
std::string read_all_frames(FakeSource& source) {
  AttachFrameReader<FakeSource> frames(source);
  std::string seen;
  try {
    for (;;) {
      auto frame = run(frames.next());
      if (!frame) return seen + "end";
      seen += "frame of " + std::to_string(frame->size()) + "; ";
    }
  } catch (const Error& e) {
    return seen + e.text();
  }
}

TEST(AttachFrameReader, ReadsWhatReadAttachFrameReadsInFewerReads) {
  struct Case {
    std::string bytes;
    std::size_t chunk;
    std::string seen;
  };
  const std::string ab = header(2) + "ab";
  const std::vector<Case> cases = {
      {header(ATTACH_FRAME_LIMIT) + std::string(ATTACH_FRAME_LIMIT, 'x'), 1000, "frame of 4194304; end"},
      {ab + header(ATTACH_FRAME_LIMIT + 1) + "xyz", 1000, "frame of 2; attach message too large"},
      {ab + header(0) + ab, 1, "frame of 2; frame of 0; frame of 2; end"},
      {"", 1000, "end"},
      {ab + header(10) + "abc", 2, "frame of 2; early eof"},
      {ab + std::string("\0\0", 2), 1000, "frame of 2; early eof"},
  };
  for (const auto& c : cases) {
    FakeSource s{c.bytes, c.chunk};
    EXPECT_EQ(read_all_frames(s), c.seen);
    EXPECT_LE(s.largest_ask, ATTACH_READ_CHUNK);
  }

  // Frames that arrive together cost one read.
  struct Counting : FakeSource {
    int reads = 0;
    boost::asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) {
      ++reads;
      co_return co_await FakeSource::read_some(buffer);
    }
  };
  Counting together;
  together.data = ab + ab + ab;
  AttachFrameReader<Counting> frames(together);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(frames.next()), std::optional<std::string>("ab"));
  EXPECT_EQ(together.reads, 1);
}

// The relay's reading: each message as its first byte and the rest, with
// the same limits and endings as `next`; an empty message is refused.
TEST(AttachFrameReader, SplitsEachMessageAfterItsTag) {
  struct Case {
    std::string bytes;
    std::size_t chunk;
    std::string seen;
  };
  const std::string ab = header(2) + "ab";
  const std::vector<Case> cases = {
      {ab + header(1) + "\x03" + ab, 1, "a:b; 3:; a:b; end"},
      {header(ATTACH_FRAME_LIMIT) + "\x01" + std::string(ATTACH_FRAME_LIMIT - 1, 'x'), 1000, "1:4194303 bytes; end"},
      {ab + header(ATTACH_FRAME_LIMIT + 1) + "xyz", 1000, "a:b; attach message too large"},
      {ab + header(0) + ab, 1000, "a:b; empty attach message"},
      {ab + header(10) + "abc", 2, "a:b; early eof"},
      {"", 1000, "end"},
  };
  for (const auto& c : cases) {
    FakeSource source{c.bytes, c.chunk};
    AttachFrameReader<FakeSource> frames(source);
    std::string seen;
    try {
      for (;;) {
        auto frame = run(frames.next_split());
        if (!frame) {
          seen += "end";
          break;
        }
        char tag = frame->first < ' ' ? static_cast<char>('0' + frame->first) : frame->first;
        std::string rest = frame->second.size() > 100 ? std::to_string(frame->second.size()) + " bytes" : frame->second;
        seen += std::string(1, tag) + ":" + rest + "; ";
      }
    } catch (const Error& e) {
      seen += e.text();
    }
    EXPECT_EQ(seen, c.seen);
  }
}

}  // namespace
}  // namespace tervik::net
