// Sleeping and the clock since boot. IOSleep really sleeps (the device polls are made of it). The clock is
// monotonic; a test may replace it before any other thread reads it.
#pragma once

#include <cstdint>

void IOSleep(uint32_t milliseconds);

// Seconds and nanoseconds since boot.
void clock_get_system_nanotime(uint64_t* seconds, uint32_t* nanoseconds);

// Nanoseconds since boot, from the same clock.
uint64_t systemNanotime();

// Calls `hook` (nullptr: none) at the start of every IOSleep, on the sleeping thread, so that a test can see
// or hold a thread at its poll.
void setIOSleepHookForTesting(void (*hook)(uint32_t milliseconds));

// Replaces the clock with `source` (nanoseconds since boot); nullptr puts the system's back.
void setSystemNanotimeForTesting(uint64_t (*source)());
