#include <tolvkit/time/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <tolvkit/time/time_source.h>

namespace tolvkit {

timespec getSystemTimestamp() { return currentTimeSource().wallNow(); }

timespec getSteadyTimestamp() { return currentTimeSource().steadyNow(); }

struct tm getLocalTime() {
  return currentTimeSource().localNow();
}

int getLocalSecondsOfDay() {
  const struct tm local = getLocalTime();
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

std::string strTimestamp(const timespec& ts) {
  const time_t seconds = ts.tv_sec;
  struct tm local {};
  ::localtime_r(&seconds, &local);
  char buffer[32] = {};
  const size_t length = ::strftime(buffer, sizeof(buffer), "%m-%d-%H%M%S", &local);
  return std::string(buffer, length);
}

int msleep(int milliseconds) { return currentTimeSource().sleepMicros(static_cast<uint32_t>(milliseconds) * 1000U); }

int sleep(int seconds) { return currentTimeSource().sleepMicros(static_cast<uint32_t>(seconds) * 1000000U); }

namespace {

struct RetryEnd {
  std::mutex mutex;
  std::condition_variable woken;
  bool ended = false;
};

RetryEnd& retryEnd() {
  // Never destroyed: pool threads may still pause while the process ends.
  static RetryEnd* end = new RetryEnd;
  return *end;
}

}  // namespace

bool retryPause(unsigned seconds) {
  RetryEnd& end = retryEnd();
  TimeSource& source = currentTimeSource();
  if (&source != &systemTimeSource()) {
    // A test's clock records the pause; only the end is still honoured.
    {
      const std::lock_guard<std::mutex> lock(end.mutex);
      if (end.ended) return false;
    }
    source.sleepMicros(static_cast<uint32_t>(seconds) * 1000000U);
    const std::lock_guard<std::mutex> lock(end.mutex);
    return !end.ended;
  }
  std::unique_lock<std::mutex> lock(end.mutex);
  return !end.woken.wait_for(lock, std::chrono::seconds(seconds), [&] { return end.ended; });
}

void endRetryPauses() {
  RetryEnd& end = retryEnd();
  {
    const std::lock_guard<std::mutex> lock(end.mutex);
    end.ended = true;
  }
  end.woken.notify_all();
}

unsigned exponential_retry_seconds(unsigned attempt) {
  if (attempt == 0) return 10;
  if (attempt <= 8) return (1U << (attempt - 1)) + 10;
  return 266;
}

}  // namespace tolvkit
