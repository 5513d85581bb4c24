// The attach queue: AsyncQueue (core/util/async_queue.hpp), the bounded
// multi-producer, single-consumer queue between a session's terminal and
// its viewers.
#pragma once

#include "core/util/async_queue.hpp"
