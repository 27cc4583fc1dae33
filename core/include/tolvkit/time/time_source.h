// Where the library reads the clocks and sleeps: the seam that lets tests
// replace real time.
//
// Every part of the libraries that sleeps or reads "now" goes through
// tolvkit::sleep / tolvkit::msleep / getSystemTimestamp / getSteadyTimestamp /
// getLocalTime (tolvkit/time/time.h), which ask the installed TimeSource.
// Calling usleep, nanosleep, clock_gettime, std::this_thread::sleep_for or
// std::chrono clocks directly bypasses the seam and makes retry pauses real in
// tests; don't.
//
// Tests install a recording source (tolvkit/testing/recording_time_source.h)
// so that back-off pauses of minutes are recorded instead of waited.
#pragma once

#include <time.h>

#include <cstdint>

namespace tolvkit {

class TimeSource {
 public:
  virtual ~TimeSource();

  // Wall clock: seconds and nanoseconds since the Unix epoch.
  virtual timespec wallNow() = 0;
  // Monotonic clock in nanoseconds since an arbitrary origin.
  virtual timespec steadyNow() = 0;
  // The current local broken-down time (time zone and daylight saving applied).
  virtual struct tm localNow() = 0;
  // Blocks the calling thread; 0, or -1 when a signal cut the sleep short.
  virtual int sleepMicros(uint32_t micros) = 0;
};

// The real clocks and usleep. Stateless; always available.
TimeSource& systemTimeSource();

// The source in use: the real one unless a test installed another.
TimeSource& currentTimeSource();

// Installs `source` for the whole process (nullptr restores the real clocks) and
// returns the previously installed test source (nullptr when it was the real
// one). The swap is atomic; the caller keeps `source` alive until it is
// replaced. Meant for tests only.
TimeSource* setTimeSourceForTesting(TimeSource* source);

}  // namespace tolvkit
