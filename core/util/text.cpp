#include "core/util/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <vector>

namespace tervik {

namespace {

// Decodes one code point at `pos`; on an invalid sequence sets `ok` to false,
// skips its maximal valid prefix (at least one byte) and yields U+FFFD, so a
// truncated sequence becomes one replacement character.
char32_t decode_one(std::string_view text, std::size_t& pos, bool& ok) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  ok = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ok = false;
    ++pos;
    return REPLACEMENT_CHARACTER;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const bool in_range =
        pos + i < text.size() && byte(pos + i) >= (i == 1 ? lo : 0x80) && byte(pos + i) <= (i == 1 ? hi : 0xBF);
    if (!in_range) {
      ok = false;
      pos += i;
      return REPLACEMENT_CHARACTER;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  pos += len;
  return cp;
}

}  // namespace

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  bool ok = true;
  return decode_one(text, pos, ok);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  bool ok = true;
  while (pos < text.size() && ok) decode_one(text, pos, ok);
  return ok;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, decode_utf8(bytes, pos));
  return out;
}

bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(decode_utf8(text, next))) break;
    begin = next;
  }
  // Scan forward remembering the end of the last non-space code point, so
  // multi-byte sequences are never split.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const char32_t cp = decode_utf8(text, pos);
    if (!is_unicode_whitespace(cp)) end = pos;
  }
  return text.substr(begin, end - begin);
}

namespace {

// The C.UTF-8 locale carries the full Unicode case tables; it is built once.
locale_t unicode_locale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return locale;
}

char32_t lower_code_point(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  const locale_t l = unicode_locale();
  if (l == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), l));
}

// A letter with case: one that has an upper or a lower form of its own, or
// is an upper, lower or title case letter.
bool is_cased(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  const locale_t l = unicode_locale();
  if (l == static_cast<locale_t>(0)) return false;
  const auto c = static_cast<wint_t>(cp);
  return iswupper_l(c, l) || iswlower_l(c, l) || towlower_l(c, l) != c || towupper_l(c, l) != c;
}

// What case mapping looks through between letters: apostrophes, periods,
// colons, modifier and combining marks, soft hyphen (the usual members of
// Unicode's case-ignorable set).
bool is_case_ignorable(char32_t cp) {
  switch (cp) {
    case '\'':
    case '.':
    case ':':
    case '^':
    case '`':
    case 0xA8:
    case 0xAD:
    case 0xAF:
    case 0xB4:
    case 0xB7:
    case 0xB8:
    case 0x374:
    case 0x375:
    case 0x37A:
    case 0x384:
    case 0x385:
    case 0x387:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
      return true;
    default:
      break;
  }
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x483 && cp <= 0x489) || (cp >= 0x2B0 && cp <= 0x2FF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F);
}

constexpr char32_t CAPITAL_SIGMA = 0x3A3;
constexpr char32_t SMALL_SIGMA = 0x3C3;
constexpr char32_t FINAL_SIGMA = 0x3C2;

}  // namespace

std::string to_lowercase(std::string_view text) {
  std::vector<char32_t> cps;
  cps.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) cps.push_back(decode_utf8(text, pos));

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE -> i + combining dot
      out += 'i';
      append_utf8(out, 0x307);
    } else if (cp == CAPITAL_SIGMA) {
      // Final sigma: after a cased letter and not before one, looking through
      // case-ignorable marks on both sides ("ΟΣ" -> "ος", "ΣΑΣ" -> "σας").
      std::size_t before = i;
      while (before > 0 && is_case_ignorable(cps[before - 1])) --before;
      bool after_letter = before > 0 && is_cased(cps[before - 1]);
      std::size_t after = i + 1;
      while (after < cps.size() && is_case_ignorable(cps[after])) ++after;
      bool before_letter = after < cps.size() && is_cased(cps[after]);
      append_utf8(out, after_letter && !before_letter ? FINAL_SIGMA : SMALL_SIGMA);
    } else {
      append_utf8(out, lower_code_point(cp));
    }
  }
  return out;
}

namespace {

std::string percent_encode(std::string_view text, std::string_view space) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += space;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string form_encode(std::string_view text) { return percent_encode(text, "+"); }

std::string path_encode(std::string_view text) { return percent_encode(text, "%20"); }

}  // namespace tervik
