#include <tolvkit/time/time_source.h>

#include <unistd.h>

#include <atomic>

namespace tolvkit {

TimeSource::~TimeSource() = default;

namespace {

class SystemTimeSource final : public TimeSource {
 public:
  timespec wallNow() override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The wall clock is kept at microsecond resolution.
    ts.tv_nsec -= ts.tv_nsec % 1000;
    return ts;
  }

  timespec steadyNow() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
  }

  struct tm localNow() override {
    const time_t now = wallNow().tv_sec;
    struct tm local {};
    ::localtime_r(&now, &local);
    return local;
  }

  int sleepMicros(uint32_t micros) override { return ::usleep(micros); }
};

std::atomic<TimeSource*> g_testSource{nullptr};

}  // namespace

TimeSource& systemTimeSource() {
  static SystemTimeSource source;
  return source;
}

TimeSource& currentTimeSource() {
  TimeSource* source = g_testSource.load(std::memory_order_acquire);
  return source != nullptr ? *source : systemTimeSource();
}

TimeSource* setTimeSourceForTesting(TimeSource* source) {
  if (source == &systemTimeSource()) source = nullptr;
  return g_testSource.exchange(source, std::memory_order_acq_rel);
}

}  // namespace tolvkit
