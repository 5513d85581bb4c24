#include "core/platform/descriptors.hpp"

#include <climits>
#include <cstdint>

#include <sys/resource.h>

namespace tervik::platform {

namespace {

std::uint64_t as_count(rlim_t value) {
  if (value == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return as_count(limit.rlim_cur);
}

std::uint64_t raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t target = limit.rlim_max;
#if defined(__APPLE__)
  // The kernel refuses a soft limit above OPEN_MAX, an unlimited one too.
  if (target == RLIM_INFINITY || target > static_cast<rlim_t>(OPEN_MAX)) target = OPEN_MAX;
#endif
  if (limit.rlim_cur != RLIM_INFINITY && (target == RLIM_INFINITY || limit.rlim_cur < target)) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return as_count(limit.rlim_cur);
}

}  // namespace tervik::platform
