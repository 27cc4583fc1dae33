// The real clocks with every sleep cut to at most `maxMicros`: for tests that wait on real processes through the
// library's fixed polling pauses (a worker's start-up polled every 400 ms, a child's exit), so that a poll notices
// the condition soon after it holds while the library keeps its own pace. Retry limits count polls, so a cut pause
// also shortens the longest wait: pick `maxMicros` so that the limit still outlasts the slowest start.
//
//   tolvkit::testing::ShortSleepTimeSource clock;
//   tolvkit::testing::ScopedTimeSource installed(clock);
//
// Thread-safe; holds nothing but its cap.
#pragma once

#include <time.h>

#include <cstdint>

#include <tolvkit/testing/recording_time_source.h>  // ScopedTimeSource
#include <tolvkit/time/time_source.h>

namespace tolvkit::testing {

class ShortSleepTimeSource : public TimeSource {
 public:
  explicit ShortSleepTimeSource(uint32_t maxMicros = 20000) : maxMicros_(maxMicros) {}

  timespec wallNow() override;
  timespec steadyNow() override;
  struct tm localNow() override;
  // Sleeps min(micros, maxMicros) on the real clock.
  int sleepMicros(uint32_t micros) override;

 private:
  const uint32_t maxMicros_;
};

}  // namespace tolvkit::testing
