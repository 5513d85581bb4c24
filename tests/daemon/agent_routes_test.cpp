// The request records of the agent routes and the steps that turn them into
// session operations: defaults, refusals, input bytes and the peek tail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/daemon/agent_routes.hpp"
#include "tests/support/error_text.hpp"

#include "core/util/json.hpp"

using tervik::agents::StartAgent;

namespace tervik::daemon {
namespace {

using ::testing::HasSubstr;

// Gives the error text of parsing `body` as a StartAgentRequest. The parsed value is dropped, as
// only the refusal matters; the tests take an empty string to mean that the body was accepted.
std::string read_failure(const std::string& body) {
  return tervik::testing::error_text([&] { (void)json::from_json<StartAgentRequest>(body); });
}

TEST(StartAgentRequestTest, AdapterAloneGivesTheDefaults) {
  auto request = json::from_json<StartAgentRequest>(R"({"adapter":"codex"})");
  StartAgent start = start_agent_record(request);
  EXPECT_EQ(start, (StartAgent{"codex", std::nullopt, std::nullopt, {}, std::nullopt, 120, 36}));
  EXPECT_FALSE(request.machine);

  // An explicit null counts as an absent field, so cols and rows fall back to 120 and 36.
  auto nulls = json::from_json<StartAgentRequest>(R"({"adapter":"codex","machine":null,"cols":null,"rows":null})");
  EXPECT_EQ(start_agent_record(nulls).cols, 120);
  EXPECT_EQ(start_agent_record(nulls).rows, 36);

  // A zero that was sent is kept and not replaced by the default. 65535 is the largest value that
  // fits in 16 bits, and the unknown field "extra" is ignored.
  auto zero = json::from_json<StartAgentRequest>(
      R"({"adapter":"x","runtime":"container","cwd":"~/a","args":["-v"],"prompt":"go","cols":0,"rows":65535,"extra":1})");
  EXPECT_EQ(start_agent_record(zero), (StartAgent{"x", "container", "~/a", {"-v"}, "go", 0, 65535}));

  // The array form is read by position: the adapter comes second, args fifth, and cols and rows
  // last.
  auto array = json::from_json<StartAgentRequest>(R"([null,"codex",null,null,[],null,80,24])");
  EXPECT_EQ(start_agent_record(array), (StartAgent{"codex", std::nullopt, std::nullopt, {}, std::nullopt, 80, 24}));
}

TEST(StartAgentRequestTest, RefusesWhatDoesNotFit) {
  const std::vector<std::string> bodies = {
      R"({"cwd":"/"})",                    // no adapter
      R"({"adapter":"x","cols":70000})",   // above 16 bits
      R"({"adapter":"x","cols":-1})",      // negative
      R"({"adapter":"x","cols":1.5})",     // fraction
      R"({"adapter":"x","args":null})",    // args must be a list
      R"({"adapter":"x","adapter":"y"})",  // twice
      R"([null])",                         // array without its adapter
  };
  for (const auto& body : bodies) EXPECT_NE(read_failure(body), "") << body;
  // Only the missing adapter has its wording checked; for the other bodies any error text will do.
  EXPECT_THAT(read_failure(R"({"cwd":"/"})"), HasSubstr("missing field `adapter`"));
}

// Enter appends "\r", not "\n", and counts as false when absent. A newline inside the text passes
// through unchanged, and the text is required even when only enter is wanted.
TEST(InputRequestTest, EnterAddsOneCarriageReturn) {
  EXPECT_EQ(input_bytes(json::from_json<InputRequest>(R"({"text":"","enter":true})")), "\r");
  EXPECT_EQ(input_bytes(json::from_json<InputRequest>(R"({"text":"y","enter":true})")), "y\r");
  EXPECT_EQ(input_bytes(json::from_json<InputRequest>(R"({"text":"a\nb"})")), "a\nb");
  EXPECT_THROW((void)json::from_json<InputRequest>(R"({"enter":true})"), Error);
}

// The result stays within 256 and 524288, with 8192 when no value is given: "255" is raised to
// 256, "4096" is kept and "100000000" is cut to 524288.
TEST(PeekTailTest, ClampsTheRequestedBytes) {
  struct Case {
    std::optional<std::string> bytes;
    std::size_t tail;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 8192},
      {"0", 256},
      {"255", 256},
      {"+300", 300},
      {"4096", 4096},
      {"100000000", 524288},
      {"18446744073709551615", 524288},
  };
  for (const auto& c : cases) EXPECT_EQ(peek_tail_from_query(c.bytes), c.tail) << c.bytes.value_or("none");
  // Text that is not a whole unsigned 64-bit number is refused, not clamped. 18446744073709551615
  // still parses and is cut to the upper limit, while one more overflows. A leading plus needs
  // digits after it, and a trailing space is an error.
  for (std::string bad : {"-5", "abc", "", "+", "18446744073709551616", "1 "}) {
    try {
      peek_tail_from_query(bad);
      ADD_FAILURE() << bad;
    } catch (const control::Rejection& r) {
      EXPECT_EQ(r.status(), 400u);
      EXPECT_THAT(r.what(), ::testing::StartsWith("Failed to deserialize query string: ")) << bad;
    }
  }
}

}  // namespace
}  // namespace tervik::daemon
