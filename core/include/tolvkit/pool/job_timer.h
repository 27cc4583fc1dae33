// Busy-time meter of a worker pool: the time during which at least one of its
// parties was working (not blocked in the queue).
#pragma once

#include <cstdint>
#include <mutex>

namespace tolvkit {

struct JobTimer {
  uint64_t active = 0;     // parties counted as working
  uint64_t busySince = 0;  // wall-clock ns when the open busy interval began; 0: none open
  uint64_t busyTotal = 0;  // ns of closed busy intervals
  std::mutex mutex;
};

// A party stops working: the last one closes the busy interval. Null: nothing.
void countOut(JobTimer* timer);
// A party starts working: the first one opens a busy interval. Null: nothing.
void countIn(JobTimer* timer);

}  // namespace tolvkit
