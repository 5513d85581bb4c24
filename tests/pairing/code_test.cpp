#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/pairing/code.hpp"
#include "tests/support/error_text.hpp"

namespace tervik::pairing {
namespace {

std::string parse_failure(std::string_view typed) {
  return tervik::testing::error_text([&] { parse_pairing_code(typed); }, "(accepted)");
}

TEST(PairingWords, TableIsSortedLowercaseAndDistinct) {
  EXPECT_TRUE(std::is_sorted(pairing_words.begin(), pairing_words.end()));
  std::set<std::string_view> distinct(pairing_words.begin(), pairing_words.end());
  EXPECT_EQ(distinct.size(), PAIRING_WORD_COUNT);
  for (auto w : pairing_words) {
    EXPECT_GE(w.size(), 3u);
    EXPECT_LE(w.size(), 7u);
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << w;
  }
  EXPECT_EQ(pairing_words.front(), "acid");
  EXPECT_EQ(pairing_words.back(), "willow");
}

TEST(PairingWords, RandomIndexCoversTheTable) {
  std::set<std::size_t> seen;
  for (int i = 0; i < 20000; ++i) {
    auto n = random_word_index();
    ASSERT_LT(n, PAIRING_WORD_COUNT);
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), PAIRING_WORD_COUNT);
}

TEST(ParsePairingCode, NormalisesWhatUsersType) {
  const char* forms[] = {
      "4821-amber-tiger",
      "4821 amber tiger",
      "  4821--Amber  TIGER-",
      "4821\tamber\ntiger",
      ("4821\xc2\xa0"
       "amber\xe3\x80\x80tiger"),  // no-break space, ideographic space
      "-4821-amber-tiger-",
  };
  for (const char* typed : forms) {
    auto parsed = parse_pairing_code(typed);
    EXPECT_EQ(parsed.nameplate, "4821") << typed;
    EXPECT_EQ(parsed.password, "4821-amber-tiger") << typed;
  }
  // Leading zeros stay; extra and unknown words stay in the password.
  EXPECT_EQ(parse_pairing_code("0042-a-b").nameplate, "0042");
  EXPECT_EQ(parse_pairing_code("4821-amber-tiger-extra").password, "4821-amber-tiger-extra");
  EXPECT_EQ(parse_pairing_code("4821-ambre-tiger").password, "4821-ambre-tiger");
  // Full Unicode lowercasing: the Kelvin sign becomes "k".
  EXPECT_EQ(parse_pairing_code("4821 \xe2\x84\xaaIWI lime").password, "4821-kiwi-lime");
}

TEST(ParsePairingCode, Refusals) {
  const std::string shape = "a pairing code looks like 4821-amber-tiger";
  const std::string digits = "a pairing code must start with digits, e.g. 4821-amber-tiger";
  struct Case {
    const char* typed;
    const std::string& text;
  };
  const Case cases[] = {
      {"", shape},
      {"   ", shape},
      {"4821-amber", shape},
      {"4821amber-tiger", shape},
      {"4821amber-tiger-lime", digits},
      {"4-amber-tiger", digits},
      {"123456789-amber-tiger", digits},
      {"amber-tiger-4821", digits},
      {"48a1-amber-tiger", digits},
      {"\xd9\xa4\xd9\xa8-amber-tiger", digits},  // Arabic-Indic digits are not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(parse_failure(c.typed), c.text) << c.typed;
  EXPECT_EQ(parse_pairing_code("12-a-b").nameplate, "12");
  EXPECT_EQ(parse_pairing_code("12345678-a-b").nameplate, "12345678");
}

}  // namespace
}  // namespace tervik::pairing
