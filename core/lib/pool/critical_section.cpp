/*
 * Grants shared, exclusive or priority-exclusive access to a section for as long as a guard object
 * lives. Guards change the section's counters under its mutex but drop it before the holder's work
 * runs, so the counters are the lock. A release wakes all waiters, and each retries for itself.
 */
#include <tolvkit/pool/critical_section.h>

#include <chrono>

#include <tolvkit/exception/classes.h>
#include <tolvkit/pool/job_queue.h>

namespace tolvkit {

namespace {

// One attempt; the caller holds the section's mutex.
bool tryAcquire(CriticalSection& s, CriticalSection::Lock mode) {
  switch (mode) {
    case CriticalSection::SHARED:
      // A waiting priority request blocks readers too, so a steady stream of them cannot keep it
      // out.
      if (s.exclusiveHeld || s.pendingPriority != 0) return false;
      ++s.readers;
      return true;
    case CriticalSection::EXCLUSIVE:
      if (s.exclusiveHeld || s.readers != 0 || s.pendingPriority != 0) return false;
      s.exclusiveHeld = true;
      return true;
    case CriticalSection::EXCLUSIVE_PRIORITY:
      if (s.exclusiveHeld || s.readers != 0) return false;  // other priority waiters do not count
      s.exclusiveHeld = true;
      --s.pendingPriority;
      return true;
  }
  return false;
}

}  // namespace

CriticalSection::Guard::Guard(Lock mode, long long timeoutMs, CriticalSection& section, Hook* hook)
    : mode_(mode), section_(section), hook_(hook) {
  std::unique_lock<std::mutex> lock(section.mutex);
  // Checked before the request is counted, so a refused timeout leaves pendingPriority unchanged.
  if (timeoutMs < 0 && timeoutMs != kWaitForever) {
    TOLV_THROW(exception::InvalidArgument, "Bad guard timeout[%lld]", timeoutMs);
  }
  if (mode == EXCLUSIVE_PRIORITY) ++section.pendingPriority;
  if (tryAcquire(section, mode)) return;
  if (timeoutMs == kWaitForever) {
    do {
      section.condition.wait(lock);
    } while (!tryAcquire(section, mode));
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (section.condition.wait_until(lock, deadline) != std::cv_status::timeout) {
    if (tryAcquire(section, mode)) return;
  }
  // The section may have come free just as the deadline passed, so one last attempt decides.
  if (tryAcquire(section, mode)) return;
  if (mode == EXCLUSIVE_PRIORITY) {
    --section.pendingPriority;
    // Requests held back only by this one may go now, not at the next release.
    section.condition.notify_all();
  }
  // Runs with the mutex held and this request no longer counted. The throw below fails
  // construction, so no destructor follows to release anything.
  if (hook != nullptr && hook->onTimeout) hook->onTimeout(section.pendingPriority, section.exclusiveHeld);
  TOLV_THROW(exception::Timeout, "timeout");
}

CriticalSection::Guard::~Guard() {
  std::lock_guard<std::mutex> lock(section_.mutex);
  // The mutex is held here too, so the hook must not lock this section again.
  if (hook_ != nullptr && hook_->beforeRelease) hook_->beforeRelease();
  if (mode_ == SHARED) {
    --section_.readers;
  } else {
    section_.exclusiveHeld = false;
  }
  section_.condition.notify_all();
}

}  // namespace tolvkit
