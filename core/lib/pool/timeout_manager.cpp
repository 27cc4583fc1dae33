/*
 * Decides whether idle workers have waited long enough since the last job to run the callback, or
 * to fail with Timeout when there is none.
 */
#include <tolvkit/pool/timeout_manager.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/time/time.h>

namespace tolvkit {

namespace {
int64_t steadyNs() {
  const timespec now = getSteadyTimestamp();
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}
}  // namespace

TimeoutManager::TimeoutManager(long long timeoutMs, std::function<void()> onTimeout)
    : timeoutMs_(timeoutMs), onTimeout_(std::move(onTimeout)), lastHandoutNs_(steadyNs()) {}

void TimeoutManager::trigger() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = steadyNs();
    // Whole milliseconds, rounded down: with a timeout of 100, an idle time of 99.9 ms counts as
    // 99 and returns.
    if ((now - lastHandoutNs_) / 1000000 < timeoutMs_) return;  // a job went out recently
    lastHandoutNs_ = now;                                       // workers timing out together fire once
  }
  // The mutex is released by now, so the callback may take long or call handout() itself.
  if (onTimeout_) {
    onTimeout_();
    return;
  }
  TOLV_THROW(tolvkit::exception::Timeout, "Not specify timeout callback, just throw Timeout");
}

void TimeoutManager::handout() {
  std::lock_guard<std::mutex> lock(mutex_);
  lastHandoutNs_ = steadyNs();
}

}  // namespace tolvkit
