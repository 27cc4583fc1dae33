#include <tolvkit/platform/memory_lock.h>

#include <sys/syscall.h>
#include <unistd.h>

namespace tolvkit::platform {

// Straight to the system call: sanitizer runtimes turn mlock into a no-op that never refuses.
int lockInMemory(const void* data, size_t size) { return static_cast<int>(::syscall(SYS_mlock, data, size)); }

}  // namespace tolvkit::platform
