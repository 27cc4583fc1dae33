// A virtual clock for tests: sleeps are recorded and advance the clocks
// instead of blocking, and the wall time and local time of day can be set.
//
//   tolvkit::testing::RecordingTimeSource clock;
//   tolvkit::testing::ScopedTimeSource installed(clock);
//   ... code under test calls tolvkit::sleep(10) ...
//   EXPECT_EQ(clock.sleptSeconds(), (std::vector<double>{10}));
//
// Thread-safe: code under test may sleep and read the clocks from any thread.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <tolvkit/time/time_source.h>

namespace tolvkit::testing {

class RecordingTimeSource : public TimeSource {
 public:
  // Wall clock at `wallSeconds` since the epoch (default 2023-11-14 22:13:20 UTC),
  // steady clock at 1000 s.
  explicit RecordingTimeSource(time_t wallSeconds = 1700000000);

  timespec wallNow() override;
  timespec steadyNow() override;
  // The wall clock in the process's local time zone.
  struct tm localNow() override;
  // Records the pause, advances both clocks by it, runs the sleep hook and returns 0.
  int sleepMicros(uint32_t micros) override;

  void setWallTime(const timespec& wall);
  // Moves the wall clock, keeping today's local date, so that the local time of
  // day reads hour:minute:second. The steady clock does not move.
  void setLocalTimeOfDay(int hour, int minute, int second);
  // Lets time pass without a recorded sleep (both clocks move).
  void advanceMicros(uint64_t micros);

  // Every sleep so far, in request order.
  std::vector<uint64_t> sleptMicros() const;
  std::vector<uint64_t> sleptMillis() const;  // truncated
  std::vector<double> sleptSeconds() const;
  uint64_t totalSleptMicros() const;
  void clearSleeps();

  // Called (outside the lock) after each recorded sleep with its length, e.g. to
  // set an abort flag after the n-th pause. Pass an empty function to remove it.
  void setSleepHook(std::function<void(uint64_t micros)> hook);

 private:
  void advanceLocked(uint64_t micros);

  mutable std::mutex mutex_;
  timespec wall_{};
  timespec steady_{};
  std::vector<uint64_t> sleeps_;
  std::function<void(uint64_t)> hook_;
};

// Installs a time source for its lifetime and restores the previous one after.
class ScopedTimeSource {
 public:
  explicit ScopedTimeSource(TimeSource& source);
  ~ScopedTimeSource();
  ScopedTimeSource(const ScopedTimeSource&) = delete;
  ScopedTimeSource& operator=(const ScopedTimeSource&) = delete;

 private:
  TimeSource* previous_;
};

}  // namespace tolvkit::testing
