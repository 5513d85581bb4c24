// The user's login shell.
//
// Agent programs are found and started through the shell the user logs in
// with, so that the user's own start-up files set the command path. The
// shell is `SHELL` when it is set and not empty; otherwise the directory
// service's record for the user (on macOS "/usr/bin/dscl . -read
// /Users/<USER> UserShell", elsewhere the password database); otherwise
// "/bin/zsh". Nothing is cached: every call looks again.
//
//     std::string shell = login_shell();   // e.g. "/bin/zsh"
#pragma once

#include <chrono>
#include <string>

namespace tervik::platform {

// The shell every lookup falls back to.
inline constexpr const char* DEFAULT_LOGIN_SHELL = "/bin/zsh";

// Longest wait for the directory service tool.
constexpr std::chrono::milliseconds DIRECTORY_LOOKUP_TIMEOUT{5000};  // ms

// The path of the user's login shell. Never fails.
std::string login_shell();

// The shell recorded for `user` by the directory service, or empty when the
// record gives none (the step between `SHELL` and the default).
std::string directory_login_shell(const std::string& user);

// Picks the second white-space separated word of `dscl` output when it is
// an absolute path ("UserShell: /bin/zsh" -> "/bin/zsh"), else empty.
std::string parse_dscl_user_shell(const std::string& output);

}  // namespace tervik::platform
