#include "core/util/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tervik {
namespace {

TEST(Text, TrimUnicodeWhitespace) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"  My Mac  \n", "My Mac"},
      {"\t\v\f\r\n x", "x"},
      {"\u00a0\u2003name\u3000\u0085", "name"},
      {"\u200bname", "\u200bname"},  // zero-width space is not white space
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {"\xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.input), c.expected) << c.input;
}

TEST(Text, CapitalSigmaLowercasesToItsFinalFormAtTheEndOfAWord) {
  struct Case {
    std::string input, expected;
  };
  const std::vector<Case> cases = {
      {"ΟΣ", "ος"},                    // the end of the text
      {"ΟΔΟΣ ΣΟΦΙΑΣ", "οδος σοφιας"},  // each word's last; a first one stays σ
      {"ΟΣ.", "ος."},                  // punctuation after the word
      {"ΑΣ'Σ", "ασ'ς"},                // an apostrophe inside the word is looked through
      {"Σ", "σ"},                      // a sigma alone is no word end
      {"Σ Α", "σ α"},
      {"1Σ", "1σ"},  // no letter before it
      {"ΣΑ", "σα"},
      {"ΑΣ\u0301", "ας\u0301"},  // a combining accent after it
      {"ΟΣα", "οσα"},            // a lowercase letter follows
  };
  for (const auto& c : cases) EXPECT_EQ(to_lowercase(c.input), c.expected) << c.input;
}

TEST(Text, LowercaseAndUtf8Repair) {
  EXPECT_EQ(to_lowercase("STUDIO Mac"), "studio mac");
  EXPECT_EQ(to_lowercase("ÄÖÜ ÆØÅ ΣΑΣ ДОМ"), "äöü æøå σας дом");  // full lower-casing: a final sigma ends the word
  EXPECT_EQ(to_lowercase("\u0130"), "i\u0307");
  EXPECT_EQ(to_valid_utf8("ok\xff!"), "ok\uFFFD!");
  EXPECT_EQ(to_valid_utf8("\xe2\x9c"), "\uFFFD");  // one truncated sequence
  EXPECT_EQ(to_valid_utf8("\xe2\x9c!\xf0\x9f\x98"), "\uFFFD!\uFFFD");
  EXPECT_EQ(to_valid_utf8("\xc0\xaf"), "\uFFFD\uFFFD");                      // overlong
  EXPECT_EQ(to_valid_utf8("\xf4\x90\x80\x80"), "\uFFFD\uFFFD\uFFFD\uFFFD");  // above U+10FFFF
  EXPECT_EQ(to_valid_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");            // a surrogate is not UTF-8
  EXPECT_EQ(to_valid_utf8("\uFFFD kept"), "\uFFFD kept");
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("caf\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));  // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80 \xef\xbf\xbd"));
}

}  // namespace
}  // namespace tervik
