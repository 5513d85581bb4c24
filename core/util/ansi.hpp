// Plain text from terminal output.
//
// Agent programs draw their screens with escape sequences and carriage
// returns. Peek and attention detection want the text a person would read,
// so `strip_ansi` removes control sequences (ESC [ ... final), operating
// system commands (ESC ] ... BEL or ESC \) and two-character escapes, turns
// CR LF into LF, and keeps of each line only what follows its last carriage
// return (what a progress line shows last):
//
//     strip_ansi("a\x1b[31mred\x1b[0m")   // "ared"
//     strip_ansi("50%\r100%\r\n")          // "100%\n"
//
// The removal gives exactly the matches, leftmost-first and without overlap,
// of the expression
//     \x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[@-Z\\-_]
// An ESC that starts none of these (ESC [ at the very end, ESC followed by a
// lowercase letter) stays in the text.
#pragma once

#include <string>
#include <string_view>

namespace tervik {

// `text` cleaned as described above. Never fails; keeps no state.
std::string strip_ansi(std::string_view text);

}  // namespace tervik
