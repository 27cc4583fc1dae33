/*
 * Lets a caller wait until the request queue has been seen empty by a pop that began after the
 * call. Each pop takes a rising ticket and reports an empty result under it, and the waiter
 * compares those tickets under the shared mutex.
 */
#include <korvi-daemon/image_backup/request_queue_watch.h>

#include <tolvkit/time/time.h>

namespace request_queue_watch {
namespace {
constexpr int kPollMillis = 10;
}  // namespace
}  // namespace request_queue_watch

RequestQueueWatch& RequestQueueWatch::getInstance() {
  static RequestQueueWatch watch;
  return watch;
}

void RequestQueueWatch::intakeStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++intakes_;
}

void RequestQueueWatch::intakeStopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (intakes_ > 0) --intakes_;
}

uint64_t RequestQueueWatch::popStarting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++lastStarted_;
}

void RequestQueueWatch::foundEmpty(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ticket > lastEmpty_) lastEmpty_ = ticket;
}

bool RequestQueueWatch::waitUntilDrained(int limitMillis, const std::function<bool()>& giveUp) {
  uint64_t since = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // With lastStarted_ at 7, an empty report for ticket 7 does not end the wait, but one for
    // ticket 8 does.
    since = lastStarted_;  // a pop already under way may have missed what was queued just now
  }
  for (int waited = 0;; waited += request_queue_watch::kPollMillis) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (intakes_ == 0 || lastEmpty_ > since) return true;
    }
    // Checked after the state, so even a limit of 0 gets one look.
    if (waited >= limitMillis || (giveUp && giveUp())) return false;
    tolvkit::msleep(request_queue_watch::kPollMillis);
  }
}
