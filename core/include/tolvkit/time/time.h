// Timestamps, sleeping and the back-off table of every retry loop.
//
// All of these read the clocks and sleep through the installed TimeSource
// (tolvkit/time/time_source.h), so tests can record pauses instead of waiting.
#pragma once

#include <time.h>

#include <string>

namespace tolvkit {

// Wall clock; microsecond resolution (the nanoseconds are a multiple of 1000).
timespec getSystemTimestamp();
// Monotonic clock in full nanoseconds.
timespec getSteadyTimestamp();
// The current local broken-down time.
struct tm getLocalTime();
// Seconds since local midnight (0..86399, 86400 on a leap second).
int getLocalSecondsOfDay();

// The seconds field of `ts` in local time as "%m-%d-%H%M%S", e.g. "03-02-090705";
// the nanoseconds are ignored.
std::string strTimestamp(const timespec& ts);

// Sleep `milliseconds` / `seconds`; 0, or -1 when a signal cut the sleep short
// (the rest is not slept). The microsecond count is computed in unsigned 32
// bits, so msleep takes at most 4294967 ms and sleep at most 4294 s.
int msleep(int milliseconds);
int sleep(int seconds);

// The back-off pause of a retry loop: `seconds` on the time seam, woken at once by
// endRetryPauses() on any thread, and not taken at all after it. true when it ran its whole
// length; false when the end cut it or came first. Thread-safe.
bool retryPause(unsigned seconds);
// Ends every retry pause under way and every later one in the process, for a process that is
// ending and waits for nothing its retries could still bring. Nothing undoes it.
void endRetryPauses();

// Seconds to wait before retry `attempt`: 10 for attempt 0, 2^(attempt-1) + 10
// for 1..8 (11, 12, 14, 18, 26, 42, 74, 138), 266 from 9 on.
unsigned exponential_retry_seconds(unsigned attempt);

}  // namespace tolvkit
