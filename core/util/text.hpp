// Text helpers for UTF-8 strings: lossy decoding, Unicode white-space
// trimming, Unicode lowercasing, and percent-encoding for request targets.
//
// Names, references and tool output arrive as bytes that are meant to be
// UTF-8. These helpers treat them as Unicode text the way users expect:
// "  My Mac \n" trims to "My Mac", "STUDIO" lowercases to "studio", and a
// stray invalid byte becomes U+FFFD instead of an exception.
//
//     std::string name = std::string(trim_whitespace(to_valid_utf8(output)));
//     if (to_lowercase(reference) == to_lowercase(name)) { ... }
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tervik {

// The replacement character U+FFFD, written in place of invalid UTF-8.
inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Decodes one code point of `text` starting at byte `pos` and advances `pos`
// past it. An invalid or truncated sequence yields U+FFFD and is skipped by
// its longest valid prefix (at least one byte), as lossy UTF-8 decoders do.
// `pos` must be less than text.size().
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Whether `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Whether `cp` has the Unicode White_Space property (tab, line feed, vertical
// tab, form feed, carriage return, space, next line, no-break space, the
// other Unicode spaces, line and paragraph separators).
bool is_unicode_whitespace(char32_t cp);

// `text` without leading and trailing Unicode white space.
std::string_view trim_whitespace(std::string_view text);

// The full Unicode lowercase form of `text`: per code point, plus the one
// multi-character mapping of U+0130 and the final form of capital sigma at
// the end of a word ("ΟΣ" -> "ος"). Invalid bytes become U+FFFD.
std::string to_lowercase(std::string_view text);

// The form encoding of a query value: A-Z, a-z, 0-9 and "*-._" stay, a
// space becomes "+", every other byte "%XX" (upper-case hex).
std::string form_encode(std::string_view text);

// The same for a path segment, except that a space becomes "%20": the
// daemon decodes path segments by percent escapes alone, where a "+" is
// itself (a machine named "Studio Mac" is found as Studio%20Mac).
std::string path_encode(std::string_view text);

}  // namespace tervik
