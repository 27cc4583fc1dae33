// Handing the heap's free memory back to the system. A plain function, not a seam: a process
// calls it after a rare large allocation was freed, so that one such peak does not stay in its
// resident size for good.
#pragma once

namespace tolvkit::platform {

// Returns the free pages of every heap arena to the system. Any thread; takes the allocator's
// locks, so it costs about as much as a walk of the heap.
void releaseFreeMemory();

}  // namespace tolvkit::platform
