#include "core/agents/attention.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>

#include "core/util/error.hpp"
#include "core/util/text.hpp"

namespace tervik::agents {

namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

// --- UTF-8 --------------------------------------------------------------------

// Decodes one code point at `i`; an invalid sequence yields nothing and a
// length of 1 (its first byte is skipped).
struct Decoded {
  std::optional<char32_t> cp;
  std::size_t length;
};

Decoded decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  char32_t cp;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, cp = c & 0x07, min = 0x10000;
  else
    return {std::nullopt, 1};
  if (i + n > s.size()) {
    // A truncated sequence: replace the valid prefix as one unit.
    std::size_t k = 1;
    while (i + k < s.size() && (b(i + k) & 0xC0) == 0x80 && k < n) ++k;
    return {std::nullopt, k};
  }
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {std::nullopt, k};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, 1};
  return {cp, n};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_frame_char(char32_t c) {
  static constexpr std::array<char32_t, 15> frame = {0x2502, 0x2503, 0x2551, 0x256D, 0x256E, 0x2570, 0x256F, 0x2500,
                                                     0x2501, 0x2550, 0x250C, 0x2510, 0x2514, 0x2518, U'|'};
  for (char32_t f : frame)
    if (f == c) return true;
  return false;
}

// Code points of valid UTF-8 `s` with their byte offsets.
std::vector<std::pair<std::size_t, char32_t>> code_points(std::string_view s) {
  std::vector<std::pair<std::size_t, char32_t>> out;
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    out.emplace_back(i, d.cp.value_or(0xFFFD));
    i += d.length;
  }
  return out;
}

template <class Pred>
std::string trim_if(std::string_view s, Pred drop) {
  auto cps = code_points(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && drop(cps[b].second)) ++b;
  while (e > b && drop(cps[e - 1].second)) --e;
  if (b == e) return {};
  std::size_t from = cps[b].first;
  std::size_t to = e < cps.size() ? cps[e].first : s.size();
  return std::string(s.substr(from, to - from));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// --- shared patterns ------------------------------------------------------------

struct GlobalPatterns {
  std::vector<Regex> questions;
  Regex choice;
};

const GlobalPatterns& global_patterns() {
  static const GlobalPatterns patterns = [] {
    GlobalPatterns g{{}, Regex("^(?:[❯›>▸●]\\s*)?(\\d{1,2})[.)]\\s+(.{1,100}?)\\s*$")};
    for (const char* p : {
             "(?i)\\bdo you want to\\b.*\\?",
             "(?i)\\b(allow|approve|permit|trust)\\b.*\\?\\s*$",
             "(?i)\\bproceed\\?\\s*$",
             "\\((y/n|Y/n|y/N|yes/no)\\)\\s*:?\\s*$",
             "\\[(y/n|Y/n|y/N)\\]\\s*:?\\s*$",
             "(?i)press enter to (continue|confirm)",
             "(?i)waiting for (your )?(input|approval|confirmation)",
         })
      g.questions.emplace_back(p);
    return g;
  }();
  return patterns;
}

constexpr std::array<std::string_view, 9> NAVIGATION_HINTS = {
    "esc", "enter to", "tab to", "to navigate", "to select", "to cancel", "↑", "↓", "ctrl+"};

bool is_hint_line(std::string_view line) {
  if (code_points(line).size() > HINT_LINE_LIMIT) return false;
  std::string lower = ascii_lower(line);
  for (auto hint : NAVIGATION_HINTS)
    if (contains(lower, hint)) return true;
  return false;
}

bool passes_question_form(std::string_view line) {
  std::string trimmed = trim_if(line, is_unicode_space);
  if (!trimmed.empty()) {
    char last = trimmed.back();
    if (last == '?' || last == ':' || last == ')' || last == ']') return true;
  }
  std::string lower = ascii_lower(trimmed);
  return contains(lower, "press enter") || lower.rfind("waiting for", 0) == 0;
}

}  // namespace

// --- Regex ------------------------------------------------------------------------

Regex::Regex(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error,
                        &offset, nullptr);
  if (!code_) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    fail("invalid pattern {}: {} at offset {}", pattern, reinterpret_cast<const char*>(message), offset);
  }
}

Regex::~Regex() {
  if (code_) pcre2_code_free(as_code(code_));
}

Regex::Regex(Regex&& other) noexcept : code_(other.code_) { other.code_ = nullptr; }

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    if (code_) pcre2_code_free(as_code(code_));
    code_ = other.code_;
    other.code_ = nullptr;
  }
  return *this;
}

bool Regex::search(std::string_view text) const { return captures(text).has_value(); }

std::optional<std::vector<std::string>> Regex::captures(std::string_view text) const {
  if (!code_) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(as_code(code_), nullptr);
  int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
  std::optional<std::vector<std::string>> out;
  if (rc > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::uint32_t groups = pcre2_get_ovector_count(md);
    out.emplace();
    for (std::uint32_t g = 0; g < groups; ++g) {
      if (ov[2 * g] == PCRE2_UNSET || static_cast<int>(g) >= rc)
        out->emplace_back();
      else
        out->emplace_back(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
  }
  pcre2_match_data_free(md);
  return out;
}

std::string Regex::remove_all(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(as_code(code_), nullptr);
  std::size_t pos = 0;
  while (pos < text.size()) {
    int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.append(text.substr(pos, ov[0] - pos));
    if (ov[1] > ov[0]) {
      pos = ov[1];
    } else {
      // An empty match: keep one character and search on after it.
      std::size_t step = ov[0] < text.size() ? decode_at(text, ov[0]).length : 1;
      out.append(text.substr(ov[0], step));
      pos = ov[0] + step;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  pcre2_match_data_free(md);
  return out;
}

std::vector<Regex> compile_attention_patterns(const std::vector<std::string>& patterns) {
  std::vector<Regex> out;
  for (const auto& p : patterns) {
    try {
      out.emplace_back(p);
    } catch (const Error&) {
      // A pattern that does not compile is left out.
    }
  }
  return out;
}

// --- detection ------------------------------------------------------------------------

std::optional<Attention> detect_attention(std::string_view tail_bytes, const std::vector<Regex>& adapter_patterns,
                                          TextCleaner clean) {
  const GlobalPatterns& g = global_patterns();
  std::string text = clean ? clean(to_valid_utf8(tail_bytes)) : to_valid_utf8(tail_bytes);

  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = trim_if(std::string_view(text).substr(start, end - start),
                               [](char32_t c) { return is_unicode_space(c) || is_frame_char(c); });
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  if (lines.size() > ATTENTION_LINES) lines.erase(lines.begin(), lines.end() - ATTENTION_LINES);

  auto is_question = [&](const std::string& line) {
    for (const auto& re : g.questions)
      if (re.search(line)) return true;
    for (const auto& re : adapter_patterns)
      if (re.search(line)) return true;
    return false;
  };
  std::optional<std::size_t> question;
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (is_question(lines[i])) {
      question = i;
      break;
    }
  }
  if (!question) return std::nullopt;
  const std::string& prompt = lines[*question];
  if (!passes_question_form(prompt)) return std::nullopt;

  std::vector<Choice> choices;
  for (std::size_t i = *question + 1; i < lines.size(); ++i) {
    auto caps = g.choice.captures(lines[i]);
    if (caps) {
      std::string key = (*caps)[1];
      if (!choices.empty() && choices.back().key == key) continue;
      choices.push_back({key, trim_if((*caps)[2], is_unicode_space), false});
    } else if (!is_hint_line(lines[i])) {
      return std::nullopt;
    }
  }
  if (choices.empty()) {
    std::string lower = ascii_lower(prompt);
    if (contains(lower, "y/n") || contains(lower, "yes/no")) {
      choices = {{"y", "Yes", true}, {"n", "No", true}};
    } else if (contains(lower, "press enter")) {
      choices = {{"", "Continue", true}};
    }
  }
  return Attention{prompt, std::move(choices)};
}

}  // namespace tervik::agents
