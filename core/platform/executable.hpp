// Where the running executable lives, as the system reports it.
//
//     std::filesystem::path exe = platform::reported_executable_path();
//     if (exe.empty()) ...;  // the system could not tell
//
// On macOS that is the path the program was started by (dyld's
// _NSGetExecutablePath), which may pass through symbolic links; on Linux the
// kernel's link for the process. Callers resolve links themselves where
// they need the file itself.
#pragma once

#include <filesystem>

namespace tervik::platform {

// The running executable's path; empty when it cannot be found.
std::filesystem::path reported_executable_path();

}  // namespace tervik::platform
