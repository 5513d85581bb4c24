// The operating-system word of this build: "macos" or "linux". Every view of
// this machine (its MachineView, its status to other members, what pairing
// tells the controller) shows this one word.
#pragma once

namespace tervik {

#if defined(__APPLE__)
inline constexpr const char* PLATFORM_NAME = "macos";
#else
inline constexpr const char* PLATFORM_NAME = "linux";
#endif

}  // namespace tervik
