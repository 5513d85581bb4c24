// Output helpers of the command line: what every command uses to put text
// on standard output and into request paths.
//
// Texts that arrive from the daemon (machine names, paths, service names)
// may have been typed on another machine of the circle, so the human form
// shows them through `terminal_safe`: control characters are written as
// visible escapes and can never move the cursor, change colours or set the
// window title of the user's terminal, and bidirectional overrides cannot
// reorder what is printed around them. Columns are padded by characters,
// not bytes, so "★" or "é" take one column:
//
//     out += pad_right(terminal_safe(member.name) + " ★", 28);
//     client.del("/v1/services/" + path_encode(name));   // "my web" -> "my%20web"
//     write_stdout(out);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/util/text.hpp"  // form_encode, path_encode

namespace tervik::cli {

// `text` for a terminal: invalid UTF-8 becomes U+FFFD; each C0 control
// character and DEL is written as "\xNN", each C1 control character
// (U+0080 to U+009F) as "\u{NN}", each bidirectional embedding, override or
// isolate (U+202A to U+202E, U+2066 to U+2069) as "\u{NNNN}", and a
// backslash that would start such an escape stays as it is. Everything else
// is unchanged.
std::string terminal_safe(std::string_view text);

// The same, but line feeds are kept, for multi-line texts such as release
// notes.
std::string terminal_safe_lines(std::string_view text);

// The number of Unicode characters (code points) in `text`.
std::size_t char_count(std::string_view text);

// `text` padded with spaces on the right to `width` characters; a longer
// text is returned whole.
std::string pad_right(std::string_view text, std::size_t width);

// `text` padded with spaces on the left to `width` characters.
std::string pad_left(std::string_view text, std::size_t width);

// Writes `text` to standard output as it is. A closed or broken output is
// not an error of the command: the bytes are dropped.
void write_stdout(std::string_view text);

// Writes `text` to standard error, the same way, after flushing standard
// output (so that the two keep their order in one file).
void write_stderr(std::string_view text);

// Flushes standard output; false when that fails.
bool flush_stdout();

}  // namespace tervik::cli
