#include "core/util/ansi.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tervik {
namespace {

TEST(StripAnsi, Table) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"a\x1b[31mred\x1b[0m", "ared"},
      {"\x1b[1;38;5;208mX\x1b[?25l\x1b[2J\x1b[H", "X"},
      {"\x1b[ q", ""},  // intermediate then final
      {"x\r\ny", "x\ny"},
      {"50%\r100%", "100%"},
      {"abc\r", ""},
      {"a\rb\r\nc", "b\nc"},
      {"a\r\r\nb", "\nb"},  // CR CR LF: the first CR overwrites
      {"a\n\nb\n", "a\n\nb\n"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1b]0;multi\nline\x07z", "z"},  // line breaks inside an OSC go with it
      {"\x1b]0;title", "0;title"},       // unterminated: only ESC ] goes
      {"\x1b]0;t\x1bx", "0;t\x1bx"},     // ESC x ends nothing
      {"ab\x1b[", "ab\x1b["},            // ESC [ at the very end stays
      {"\x1b"
       "a",
       "\x1b"
       "a"},             // ESC + lowercase letter stays
      {"\x1b", "\x1b"},  // lone ESC
      {"\x1bMa\x1bZb\x1b_c\x1b\\d\x1b"
       "7",
       "abcd\x1b"
       "7"},  // two-character escapes: 0x40-0x5A, 0x5C-0x5F only
      {"caf\xc3\xa9 \x1b[1m\xe2\x9c\x93\x1b[0m", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_ansi(c.input), c.expected) << testing::PrintToString(c.input);
  }
  // ESC [ without a final character matches no form: everything stays.
  EXPECT_EQ(strip_ansi("\x1b[12"), "\x1b[12");
}

// The documented behaviour, built from the expression itself and naive
// line handling, to compare against on random input.
std::string reference(const std::string& text) {
  static const char* PATTERN = "\\x1b\\[[0-?]*[ -/]*[@-~]|\\x1b\\][^\\x07\\x1b]*(\\x07|\\x1b\\\\)|\\x1b[@-Z\\\\-_]";
  static pcre2_code* code = [] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(PATTERN), PCRE2_ZERO_TERMINATED, 0, &err, &offset, nullptr);
  }();
  std::string stripped(text.size() + 1, '\0');
  PCRE2_SIZE out_len = stripped.size();
  pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_SUBSTITUTE_GLOBAL, nullptr,
                   nullptr, reinterpret_cast<PCRE2_SPTR>(""), 0, reinterpret_cast<PCRE2_UCHAR*>(stripped.data()),
                   &out_len);
  stripped.resize(out_len);
  std::string crlf;
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    if (stripped[i] == '\r' && i + 1 < stripped.size() && stripped[i + 1] == '\n') continue;
    crlf += stripped[i];
  }
  std::vector<std::string> pieces{""};
  for (char c : crlf) {
    if (c == '\n')
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '\n';
    const auto cr = pieces[i].rfind('\r');
    out += cr == std::string::npos ? pieces[i] : pieces[i].substr(cr + 1);
  }
  return out;
}

TEST(StripAnsi, AgreesWithTheExpressionOnRandomInput) {
  ASSERT_EQ(
      std::string_view("\\x1b\\[[0-?]*[ -/]*[@-~]|\\x1b\\][^\\x07\\x1b]*(\\x07|\\x1b\\\\)|\\x1b[@-Z\\\\-_]").size(),
      69u);
  const std::string alphabet[] = {"\x1b", "[", "]", "\x07", "\\", "0",  ";",  " ", "/",       "m",
                                  "a",    "Z", "@", "~",    "?",  "\r", "\n", "_", "\xc3\xa9"};
  std::mt19937 rng(20251219);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1), len(0, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (std::size_t n = len(rng); n > 0; --n) text += alphabet[pick(rng)];
    ASSERT_EQ(strip_ansi(text), reference(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace tervik
