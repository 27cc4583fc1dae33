/*
 * Adds up the wall-clock time during which at least one thread is counted in, so overlapping work
 * counts once.
 */
#include <tolvkit/pool/job_timer.h>

#include <tolvkit/time/time.h>

namespace tolvkit {

namespace {
uint64_t wallNs() {
  const timespec now = getSystemTimestamp();
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}
}  // namespace

void countOut(JobTimer* timer) {
  if (timer == nullptr) return;
  std::lock_guard<std::mutex> lock(timer->mutex);
  --timer->active;
  // A zero busySince means no interval is open, so threads leaving before any countIn add nothing.
  if (timer->active == 0 && timer->busySince != 0) {
    const uint64_t now = wallNs();
    if (now > timer->busySince) timer->busyTotal += now - timer->busySince;  // nothing if the clock went back
    timer->busySince = 0;
  }
}

void countIn(JobTimer* timer) {
  if (timer == nullptr) return;
  std::lock_guard<std::mutex> lock(timer->mutex);
  ++timer->active;
  // Later arrivals keep the first start time.
  if (timer->busySince == 0) timer->busySince = wallNs();
}

}  // namespace tolvkit
