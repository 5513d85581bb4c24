// Returning freed memory to the system.
//
// The allocator keeps memory that the process freed for its next requests.
// After work that builds large temporary structures (a sync's manifests, a
// listing of a large workshop) that is mostly memory the process will not
// ask for again soon; `release_free_memory` hands the free pages back so
// that the resident size follows what is in use.
//
//     limit_allocator_retention();   // once, at the daemon's start
//     release_free_memory();         // after a sync; a no-op where unsupported
#pragma once

namespace tervik {

// Hands the allocator's free pages back to the system, where the C library
// can (glibc's malloc_trim); elsewhere (macOS) it does nothing. Takes the
// allocator's locks for a moment: call it after bulk work, not per request.
void release_free_memory() noexcept;

// Keeps the allocator from holding on to the memory of large temporary
// blocks: blocks of 4 MiB and more get pages of their own that go back to
// the system when freed, and a free block at the end of a heap goes back
// once it passes 1 MiB. Without it glibc raises both limits to the largest
// block it has seen freed (a manifest's text, tens of MiB), and every
// thread's heap then keeps that much. A no-op where unsupported.
void limit_allocator_retention() noexcept;

}  // namespace tervik
