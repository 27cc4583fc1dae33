// A reader-writer section with a priority mode, optional time-outs and hooks,
// taken through the scoped CriticalSection::Guard.
//
// SHARED guards hold the section together; an EXCLUSIVE guard holds it alone; an
// EXCLUSIVE_PRIORITY guard is exclusive too, and while it waits no new SHARED or
// EXCLUSIVE guard is granted, so a steady flow of readers cannot starve it.
// The section's mutex is held only inside a guard's constructor and destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tolvkit {

struct CriticalSection {
  enum Lock { SHARED = 0, EXCLUSIVE = 1, EXCLUSIVE_PRIORITY = 2 };

  // Both run with the section's mutex held: they must not take a guard on the
  // same section. beforeRelease runs in a destructor: it must not throw.
  struct Hook {
    std::function<void()> beforeRelease;
    // (pendingPriority, exclusiveHeld) when a guard's wait timed out.
    std::function<void(int, bool)> onTimeout;
  };

  class Guard {
   public:
    // Returns holding `section` in `mode`. `timeoutMs`: kWaitForever (the
    // smallest 64-bit value) waits without limit, 0 tries once, another negative
    // value raises InvalidArgument "Bad guard timeout[%lld]". Not granted in time:
    // hook->onTimeout runs, then Timeout "timeout"; the section is as before.
    // `hook` may be null and must outlive the guard.
    Guard(Lock mode, long long timeoutMs, CriticalSection& section, Hook* hook);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    Lock mode_;
    CriticalSection& section_;
    Hook* hook_;
  };

  // Read and written under `mutex` only.
  std::mutex mutex;
  std::condition_variable condition;  // signalled whenever a guard lets go
  bool exclusiveHeld = false;
  int32_t readers = 0;
  int32_t pendingPriority = 0;  // EXCLUSIVE_PRIORITY guards waiting
};

}  // namespace tolvkit
