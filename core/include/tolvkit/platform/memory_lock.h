// Keeping pages in RAM, so that what they hold never reaches swap. A plain function, not a
// seam: tests make the system refuse a lock through the real memlock limit (setrlimit).
#pragma once

#include <cstddef>

namespace tolvkit::platform {

// Locks the pages of [data, data + size) in RAM: 0, or -1 with errno set (EPERM or ENOMEM
// when the memlock limit refuses). Any thread.
int lockInMemory(const void* data, size_t size);

}  // namespace tolvkit::platform
