/*
 * Reads real time from systemTimeSource() unchanged and shortens only the sleeps.
 */
#include <tolvkit/testing/short_sleep_time_source.h>

#include <algorithm>

namespace tolvkit::testing {

timespec ShortSleepTimeSource::wallNow() { return systemTimeSource().wallNow(); }

timespec ShortSleepTimeSource::steadyNow() { return systemTimeSource().steadyNow(); }

struct tm ShortSleepTimeSource::localNow() {
  return systemTimeSource().localNow();
}

int ShortSleepTimeSource::sleepMicros(uint32_t micros) {
  // With maxMicros_ at 1000, a request for 5000 sleeps 1000 and one for 300 sleeps 300.
  return systemTimeSource().sleepMicros(std::min(micros, maxMicros_));
}

}  // namespace tolvkit::testing
