/*
 * Checks the attach wire format and the fan-out of session output, without any terminal or
 * process. The codec tests feed raw bytes to the decoders, compare the result with message values,
 * then encode those values and decode them again. The broadcast tests drive one sender and its
 * receivers mostly from a single thread; a second thread sends only where a blocking receive has
 * to be woken. A receiver sees just what was sent after it subscribed, so the order of the
 * subscribe and send calls decides each expected result.
 */
#include "core/agents/attach.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/util/error.hpp"
#include "tests/support/error_text.hpp"

using tervik::agents::AttachClientMessage;
using tervik::agents::AttachDetach;
using tervik::agents::AttachExit;
using tervik::agents::AttachInput;
using tervik::agents::AttachOutput;
using tervik::agents::AttachResize;
using tervik::agents::AttachServerMessage;
using tervik::agents::decode_attach_client_message;
using tervik::agents::decode_attach_server_message;
using tervik::agents::encode_attach_client_message;
using tervik::agents::encode_attach_server_message;
using tervik::agents::make_output;
using tervik::agents::OutputBroadcast;
using tervik::agents::OutputReceiver;

namespace tervik {
namespace {

using tervik::testing::error_text;

// Takes ints so that 0 and values above 127 can be written plainly. The string is filled byte by
// byte, so a zero byte stays inside it instead of ending it.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(AttachCodec, ClientMessagesDecodeAndRoundTrip) {
  struct Case {
    std::string wire;
    AttachClientMessage expected;
  };
  // The first byte picks the message: 1 is input, 2 a resize, 3 a detach. A resize carries
  // columns, then rows, as big-endian 16-bit numbers, so 0x01 0x00 reads as 256 rows. A detach
  // ignores trailing bytes, and input passes through raw.
  const Case cases[] = {
      {bytes({2, 0, 0x50, 0, 0x18}), AttachResize{80, 24}},
      {bytes({2, 0xff, 0xff, 0x01, 0x00}), AttachResize{65535, 256}},
      {bytes({3}), AttachDetach{}},
      {bytes({3, 0xff}), AttachDetach{}},
      {bytes({1}), AttachInput{""}},
      {bytes({1, 'y', 13}), AttachInput{"y\r"}},
      {bytes({1, 0, 0xff, 3}), AttachInput{bytes({0, 0xff, 3})}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_attach_client_message(c.wire), c.expected);
    // The round trip starts from the value and not from the wire, because {3, 0xff} is encoded
    // again as just {3}.
    auto again = decode_attach_client_message(encode_attach_client_message(c.expected));
    EXPECT_EQ(again, c.expected);
  }
  EXPECT_EQ(encode_attach_client_message(AttachResize{80, 24}), bytes({2, 0, 0x50, 0, 0x18}));
  EXPECT_EQ(encode_attach_client_message(AttachDetach{}), bytes({3}));
}

TEST(AttachCodec, ClientMessageRejections) {
  // A resize must be exactly five bytes, so one, three and six bytes are all refused, as are an
  // empty message and the unknown first bytes 0, 4 and 0xff.
  for (const std::string& wire : {std::string(), bytes({2, 0, 0x50}), bytes({2, 0, 0x50, 0, 0x18, 0}), bytes({2}),
                                  bytes({4}), bytes({0, 1}), bytes({0xff})}) {
    EXPECT_EQ(error_text([&] { decode_attach_client_message(wire); }), "bad client message")
        << "wire of " << wire.size() << " bytes";
  }
}

TEST(AttachCodec, ServerMessages) {
  // The exit code travels as decimal text. The literal is split in two because "\x02137" would be
  // read as one long hex escape.
  EXPECT_EQ(encode_attach_server_message(AttachExit{137}),
            "\x02"
            "137");
  EXPECT_EQ(encode_attach_server_message(AttachExit{-1}),
            "\x02"
            "-1");
  EXPECT_EQ(encode_attach_server_message(AttachExit{0}),
            "\x02"
            "0");
  EXPECT_EQ(encode_attach_server_message(AttachExit{std::nullopt}), "\x02");
  EXPECT_EQ(encode_attach_server_message(make_output("")), "\x01");
  EXPECT_EQ(encode_attach_server_message(make_output("hi\x1b[0m")), "\x01hi\x1b[0m");

  struct Case {
    std::string wire;
    AttachServerMessage expected;
  };
  // Text that is not wholly a 32-bit number still decodes, to an exit without a code: 99999999999
  // overflows, "1 " has a character left over and "+-1" has two signs. A single leading plus is
  // accepted, so "+5" gives 5.
  const Case cases[] = {
      {"\x02", AttachExit{std::nullopt}},
      {"\x02"
       "abc",
       AttachExit{std::nullopt}},
      {"\x02"
       "99999999999",
       AttachExit{std::nullopt}},
      {"\x02"
       "2147483647",
       AttachExit{2147483647}},
      {"\x02"
       "-2147483648",
       AttachExit{-2147483647 - 1}},
      {"\x02"
       "+5",
       AttachExit{5}},
      {"\x02"
       "-1",
       AttachExit{-1}},
      {"\x02"
       "+-1",
       AttachExit{std::nullopt}},
      {"\x02"
       "1 ",
       AttachExit{std::nullopt}},
      {"\x02"
       "\xff",
       AttachExit{std::nullopt}},
      {"\x01", make_output("")},
      {std::string("\x01\0x", 3), make_output(std::string("\0x", 2))},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_attach_server_message(c.wire), c.expected) << c.wire;
  // The explicit length keeps the zero byte; without it the last string would be empty and repeat
  // the first case.
  for (const std::string& wire : {std::string(), std::string("\x03"), std::string("\x00", 1)}) {
    EXPECT_EQ(error_text([&] { decode_attach_server_message(wire); }), "bad server message");
  }
  for (std::optional<std::int32_t> code :
       {std::optional<std::int32_t>{}, std::optional{0}, std::optional{-7}, std::optional{255}}) {
    AttachServerMessage m = AttachExit{code};
    EXPECT_EQ(decode_attach_server_message(encode_attach_server_message(m)), m);
  }
}

// Use it only on a result known to hold output: the message is dereferenced unchecked, and
// std::get throws if it is an exit.
std::string output_text(const OutputReceiver::Received& r) { return *std::get<AttachOutput>(*r.message).data; }

TEST(OutputBroadcast, DeliversToReceiversThatExistedWhenSent) {
  auto b = OutputBroadcast::create(8);
  // Sent while nobody is subscribed, so it must not turn up as the first value below.
  b->send(make_output("nobody hears this"));
  auto first = b->subscribe();
  b->send(make_output("one"));
  auto second = b->subscribe();
  b->send(make_output("two"));
  EXPECT_EQ(output_text(first.try_recv()), "one");
  EXPECT_EQ(output_text(first.try_recv()), "two");
  EXPECT_EQ(first.try_recv().outcome, OutputReceiver::Outcome::empty);
  EXPECT_EQ(output_text(second.try_recv()), "two");
  EXPECT_EQ(second.try_recv().outcome, OutputReceiver::Outcome::empty);
  // Both receivers share one buffer.
  b->send(make_output("shared"));
  auto x = first.try_recv();
  auto y = second.try_recv();
  // Compares addresses, not text: equal text alone would also pass if each receiver had a copy.
  EXPECT_EQ(std::get<AttachOutput>(*x.message).data.get(), std::get<AttachOutput>(*y.message).data.get());
}

TEST(OutputBroadcast, ASlowReceiverSkipsToTheOldestHeldValue) {
  auto b = OutputBroadcast::create(4);
  auto slow = b->subscribe();
  // Ten sends into four slots push out 0 to 5, so the next read moves on to 6.
  for (int i = 0; i < 10; ++i) b->send(make_output(std::to_string(i)));
  for (const char* expected : {"6", "7", "8", "9"}) EXPECT_EQ(output_text(slow.try_recv()), expected);
  EXPECT_EQ(slow.try_recv().outcome, OutputReceiver::Outcome::empty);
}

TEST(OutputBroadcast, CloseEndsAfterHeldValuesAndWakesWaiters) {
  auto b = OutputBroadcast::create(4);
  auto r = b->subscribe();
  b->send(AttachExit{3});
  b->close();
  // The exit was sent before the close, so it is delivered first and closed is reported after it.
  EXPECT_EQ(std::get<AttachExit>(*r.try_recv().message).code, 3);
  EXPECT_EQ(r.try_recv().outcome, OutputReceiver::Outcome::closed);

  auto b2 = OutputBroadcast::create(4);
  auto waiting = b2->subscribe();
  EXPECT_EQ(waiting.recv_for(std::chrono::milliseconds(20)).outcome, OutputReceiver::Outcome::timed_out);
  // The delay gives the main thread time to block in recv_for. The lambda uses b2 by reference,
  // hence the join before the test goes on.
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b2->send(make_output("late"));
  });
  EXPECT_EQ(output_text(waiting.recv_for(std::chrono::seconds(5))), "late");
  sender.join();

  bool woken = false;
  // True means nothing was ready and the callback was kept. The test reads woken straight after
  // the send, so the callback must have run by the time send returns. It does not take the
  // message, which is why the next call finds "x" ready.
  EXPECT_TRUE(waiting.wait_async([&] { woken = true; }));
  b2->send(make_output("x"));
  EXPECT_TRUE(woken);
  EXPECT_FALSE(waiting.wait_async([] {}));  // "x" is ready
  EXPECT_EQ(b2->receiver_count(), 1u);
  { auto gone = std::move(waiting); }
  // The block above moved the receiver into a local that ended with it, so a moved-from receiver
  // does not count.
  EXPECT_EQ(b2->receiver_count(), 0u);
}

}  // namespace
}  // namespace tervik
