#include "core/util/ansi.hpp"

#include <cstddef>

namespace tervik {

namespace {

constexpr char ESC = '\x1b';
constexpr char BEL = '\x07';

bool in(char c, unsigned lo, unsigned hi) {
  const auto u = static_cast<unsigned char>(c);
  return u >= lo && u <= hi;
}

// Length of the escape sequence that starts at text[pos] (an ESC), or 0 when
// none of the three forms matches there. The forms' character classes are
// disjoint, so greedy scanning finds what a backtracking engine would.
std::size_t escape_length(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  std::size_t i = pos + 1;
  if (i < n && text[i] == '[') {  // control sequence
    std::size_t j = i + 1;
    while (j < n && in(text[j], 0x30, 0x3F)) ++j;
    while (j < n && in(text[j], 0x20, 0x2F)) ++j;
    if (j < n && in(text[j], 0x40, 0x7E)) return j + 1 - pos;
  }
  if (i < n && text[i] == ']') {  // operating system command
    std::size_t j = i + 1;
    while (j < n && text[j] != BEL && text[j] != ESC) ++j;
    if (j < n && text[j] == BEL) return j + 1 - pos;
    if (j + 1 < n && text[j] == ESC && text[j + 1] == '\\') return j + 2 - pos;
  }
  if (i < n && (in(text[i], 0x40, 0x5A) || in(text[i], 0x5C, 0x5F))) return 2;  // two-character escape
  return 0;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  // 1. Remove escape sequences.
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ESC) {
      if (const std::size_t len = escape_length(text, i)) {
        i += len;
        continue;
      }
    }
    plain += text[i++];
  }

  // 2. CR LF becomes LF; 3. of each line keep what follows its last CR.
  std::string out;
  out.reserve(plain.size());
  std::size_t line_start = 0;  // index in `out` where the current line starts
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    if (c == '\r') {
      if (i + 1 < plain.size() && plain[i + 1] == '\n') continue;  // the LF follows
      out.resize(line_start);                                      // everything before this CR is overwritten
    } else if (c == '\n') {
      out += '\n';
      line_start = out.size();
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tervik
