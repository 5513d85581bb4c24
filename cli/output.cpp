#include "cli/output.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace tervik::cli {

namespace {

// The bidirectional embeddings and overrides (U+202A to U+202E) and
// isolates (U+2066 to U+2069): invisible, they reorder the text around them.
bool is_bidi_control(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

std::string escape_controls(std::string_view text, bool keep_line_feeds) {
  std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    std::size_t start = pos;
    char32_t cp = decode_utf8(valid, pos);
    if (cp == U'\n' && keep_line_feeds) {
      out += '\n';
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if ((cp >= 0x80 && cp <= 0x9F) || is_bidi_control(cp)) {
      out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned>(cp));
    } else {
      out.append(valid, start, pos - start);
    }
  }
  return out;
}

}  // namespace

std::string terminal_safe(std::string_view text) { return escape_controls(text, false); }

std::string terminal_safe_lines(std::string_view text) { return escape_controls(text, true); }

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    decode_utf8(text, pos);
    ++count;
  }
  return count;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::size_t n = char_count(text);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += text;
  return out;
}

void write_stdout(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void write_stderr(std::string_view text) {
  // Standard output first: with both redirected to one file, what came
  // before stays before.
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool flush_stdout() { return std::fflush(stdout) == 0; }

}  // namespace tervik::cli
