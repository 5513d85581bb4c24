// AsyncLock: the name some callers use for AsyncMutex (async_mutex.hpp), the
// one mutual-exclusion lock for coroutines.
#pragma once

#include "core/util/async_mutex.hpp"

namespace tervik {

using AsyncLock = AsyncMutex;

}  // namespace tervik
