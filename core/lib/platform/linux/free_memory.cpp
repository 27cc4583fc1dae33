#include <tolvkit/platform/free_memory.h>

#include <malloc.h>

namespace tolvkit::platform {

void releaseFreeMemory() { ::malloc_trim(0); }

}  // namespace tolvkit::platform
