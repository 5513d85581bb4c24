// Descriptor limit: how many files this process may have open at once.
//
// The daemon holds a descriptor for every control connection, session
// terminal, peer socket and open file, and macOS starts a process with a soft
// limit of 256. At start the daemon raises its soft limit as far as the hard
// limit allows:
//
//     std::uint64_t limit = raise_descriptor_limit();
//     log_debug(LOG_TARGET, "open file limit {}", limit);
//     auto cap = control::connection_limit_for(descriptor_limit());
#pragma once

#include <cstdint>

namespace tervik::platform {

// The soft limit on open descriptors (RLIMIT_NOFILE); UINT64_MAX when
// unlimited, 0 when it cannot be read.
std::uint64_t descriptor_limit() noexcept;

// Raises the soft limit to the hard limit (on macOS to at most OPEN_MAX,
// above which the kernel refuses) and gives the soft limit in force
// afterwards. A refused raise leaves the limit as it was; it never lowers it.
std::uint64_t raise_descriptor_limit() noexcept;

}  // namespace tervik::platform
