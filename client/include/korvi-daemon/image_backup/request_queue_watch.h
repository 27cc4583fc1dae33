// What the image driver needs to know of the intake stage before it takes a disk out: whether every request the
// kernel queued before a moment has been popped. The intake marks each pop it starts and each pop that found
// every disk's queue empty; the driver, once its disk completes new requests itself, waits for an empty pop that
// started after that. A disk removed with requests still queued loses them (the kernel frees them), and with them
// the last writes of the copy.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

class RequestQueueWatch {
 public:
  // The one watch of the process, created on first use.
  static RequestQueueWatch& getInstance();

  // ---- the intake stage ----

  // While an intake runs the driver waits for it; without one there is nobody to wait for.
  void intakeStarted();
  void intakeStopped();
  // Before each pop: its ticket.
  uint64_t popStarting();
  // After a pop with ticket `ticket` found nothing queued on any disk.
  void foundEmpty(uint64_t ticket);

  // ---- the driver ----

  // Waits, polling every 10 ms through the time seam, until a pop that starts after this call finds every queue
  // empty: true then, or at once when no intake runs. False when `giveUp` holds or `limitMillis` of polls passed.
  bool waitUntilDrained(int limitMillis, const std::function<bool()>& giveUp);

 private:
  std::mutex mutex_;
  int intakes_ = 0;
  uint64_t lastStarted_ = 0;
  uint64_t lastEmpty_ = 0;
};
