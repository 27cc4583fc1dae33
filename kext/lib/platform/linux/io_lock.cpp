#include <korvi-kext/platform/io_lock.h>

#include <mutex>
#include <new>

struct IOLock {
  std::mutex mutex;
};

IOLock* IOLockAlloc() { return new (std::nothrow) IOLock(); }
void IOLockFree(IOLock* lock) { delete lock; }
void IOLockLock(IOLock* lock) { lock->mutex.lock(); }
void IOLockUnlock(IOLock* lock) { lock->mutex.unlock(); }
