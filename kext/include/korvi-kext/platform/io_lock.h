// The kernel's plain mutex. IOLockAlloc answers nullptr when memory runs out; IOLockFree takes an unlocked lock.
// Not recursive. IOLockHolder keeps one locked for a scope.
#pragma once

struct IOLock;

IOLock* IOLockAlloc();
void IOLockFree(IOLock* lock);
void IOLockLock(IOLock* lock);
void IOLockUnlock(IOLock* lock);

class IOLockHolder {
 public:
  explicit IOLockHolder(IOLock* lock) : lock_(lock) { IOLockLock(lock_); }
  ~IOLockHolder() { IOLockUnlock(lock_); }
  IOLockHolder(const IOLockHolder&) = delete;
  IOLockHolder& operator=(const IOLockHolder&) = delete;

 private:
  IOLock* lock_;
};
