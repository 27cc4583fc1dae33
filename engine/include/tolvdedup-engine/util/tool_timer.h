// A named stopwatch of the engine's timing profiles: sums the length of its
// intervals on the steady clock and counts them. Misuse is logged, never raised.
//
// start() and end() of one timer come from one thread at a time; the sums are
// guarded, so several threads may add intervals (addInterval) at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <tolvkit/time/tool_timer.h>

namespace DedupEngine::Utils {

class ToolTimer {
 public:
  explicit ToolTimer(const std::string& title = std::string());
  // A copy has its own lock; a running interval keeps running in the copy.
  ToolTimer(const ToolTimer& other);
  ToolTimer& operator=(const ToolTimer&) = delete;

  // Starts an interval: true. On a running timer logs an error, restarts the
  // interval from now (the running one is dropped) and returns false.
  bool start();
  // Ends the interval and adds it: true. Without a running interval logs at
  // debug level and returns false, changing nothing.
  bool end();
  // Adds one interval of `micros` (a whole-microsecond length).
  void addInterval(int64_t micros);
  // Adds another timer's sums, unguarded (the owner is collecting).
  void add(const ToolTimer& other);

  const std::string& title() const { return title_; }
  int64_t accumulatedMicros() const { return accMicros_; }
  int64_t count() const { return count_; }

 private:
  enum State : int { kNeverStarted = 0, kRunning = 1, kStopped = 2 };

  tolvkit::ToolTimer interval_;  // measures the running interval only
  int state_ = kNeverStarted;
  int64_t accMicros_ = 0;
  std::string title_;
  int64_t count_ = 0;
  std::mutex lock_;  // guards accMicros_ and count_
};

}  // namespace DedupEngine::Utils
