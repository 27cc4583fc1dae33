// Idle watcher of a worker pool: fires once when no job has been handed to any
// worker for the time-out, however many workers time out together.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace tolvkit {

class TimeoutManager {
 public:
  TimeoutManager(long long timeoutMs, std::function<void()> onTimeout);

  // Called by a worker whose wait for a job timed out. Runs onTimeout on the
  // calling thread, or raises Timeout "Not specify timeout callback, just throw
  // Timeout" without one, unless a job was handed out less than the time-out ago.
  void trigger();
  // Notes that a job was just handed to a worker.
  void handout();

  long long timeoutMs() const { return timeoutMs_; }

 private:
  std::mutex mutex_;
  long long timeoutMs_;
  std::function<void()> onTimeout_;
  int64_t lastHandoutNs_;  // monotonic clock
};

}  // namespace tolvkit
