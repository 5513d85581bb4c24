// Attention detection: is the agent waiting for an answer, and which?
//
// Agents stop and ask: a permission question, a numbered menu, "press Enter
// to continue". From the tail of a session's output (the last
// `ATTENTION_WINDOW` bytes, decoded, escape sequences removed, split into
// trimmed lines, the last `ATTENTION_LINES` of them) the detector finds the
// lowest line that a question pattern (global or the adapter's own)
// matches, checks that it reads like a question and that every line below
// it is a menu choice or a navigation hint, and collects the choices.
//
// Patterns are PCRE2 expressions compiled with UTF and Unicode properties
// (so \b, \d and \s follow Unicode and "(?i)" works on any letter).
//
//     auto patterns = compile_attention_patterns(adapter->attention_patterns());
//     std::optional<Attention> a = detect_attention(tail_bytes, patterns);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/ansi.hpp"
#include "core/agents/session_records.hpp"

namespace tervik::agents {

// Quiet time after the newest output before a session is examined.
constexpr std::chrono::milliseconds ATTENTION_QUIET_TIME{1200};  // ms
// How much of the scrollback's end is examined.
constexpr std::size_t ATTENTION_WINDOW = 6144;  // bytes
// How many non-empty lines of that window are examined.
constexpr std::size_t ATTENTION_LINES = 25;  // lines
// Longest line that counts as a navigation hint.
constexpr std::size_t HINT_LINE_LIMIT = 100;  // characters

// A compiled regular expression (PCRE2, UTF + Unicode properties). Shared
// read-only between threads; every search uses its own match data.
class Regex {
 public:
  // Fails with the compiler's message when `pattern` does not compile.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the expression matches anywhere in `text` (valid UTF-8).
  bool search(std::string_view text) const;

  // The capture groups of the first match (index 0: the whole match; an
  // unset group is empty), or nothing when it does not match.
  std::optional<std::vector<std::string>> captures(std::string_view text) const;

  // `text` with every match removed.
  std::string remove_all(std::string_view text) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8
};

// Compiles `patterns` in order; one that does not compile is left out.
std::vector<Regex> compile_attention_patterns(const std::vector<std::string>& patterns);

// The text cleaner the detector and peek use (strip_ansi unless the caller
// gives another).
using TextCleaner = std::function<std::string(std::string_view)>;

// The detection over the tail of a session's output. `adapter_patterns` are
// the session's compiled patterns.
std::optional<Attention> detect_attention(std::string_view tail_bytes, const std::vector<Regex>& adapter_patterns,
                                          TextCleaner clean = strip_ansi);

}  // namespace tervik::agents
