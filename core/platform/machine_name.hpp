// The default machine name.
//
// A new installation names its machine after the computer: the computer
// name that scutil reports ("Anna's MacBook Pro"), else the host name with
// any ".local" suffix removed, else "machine". Each tool gets a short time
// limit; a tool that is missing (as scutil is off macOS), fails, hangs or
// prints nothing passes on to the next source.
//
//     config.machine_name = default_machine_name();
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tervik::platform {

// Time limit for each tool that the default name asks.
inline constexpr std::chrono::milliseconds MACHINE_NAME_TOOL_TIMEOUT{3000};

// The last resort when no tool gives a name.
inline constexpr std::string_view FALLBACK_MACHINE_NAME = "machine";

// `scutil --get ComputerName` (exit status 0 and a non-blank output), then
// `hostname` (its output, exit status not looked at, ".local" removed from
// the end as often as it ends so), then "machine". Outputs are decoded as
// UTF-8 (invalid sequences become U+FFFD) and trimmed of Unicode white
// space; standard error is never used. Never fails; blocks while the tools
// run.
std::string default_machine_name();

}  // namespace tervik::platform
