// How much of the heap's free memory a process keeps, and handing it back to the system. Plain
// functions, not seams: a server that builds and frees the same amount for every request keeps
// it (instead of the allocator giving it back after each request and faulting it in again for
// the next), and hands it back after a rare large request, so that one peak does not stay in its
// resident size for good.
#pragma once

#include <cstddef>

namespace tolvkit::platform {

// Keeps up to `bytes` of free memory at the top of the heap, and serves every block below that
// size from the heap. Call once, before other threads start.
void keepFreeMemoryUpTo(size_t bytes);

// Returns the free pages of every heap arena to the system. Any thread; takes the allocator's
// locks, so it costs about as much as a walk of the heap.
void releaseFreeMemory();

}  // namespace tolvkit::platform
