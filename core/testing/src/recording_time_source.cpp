/*
 * Keeps a wall clock and a steady clock that stand still until a test moves them, and records
 * sleeps instead of waiting. A sleep advances both clocks by its length and then calls the hook,
 * if one is set; setting the wall time leaves the steady clock alone. One mutex guards the clocks,
 * the record and the hook, and ScopedTimeSource installs a source for the length of a scope.
 */
#include <tolvkit/testing/recording_time_source.h>

#include <utility>

namespace tolvkit::testing {

namespace {

constexpr long kNanosPerSecond = 1000000000L;

void addMicros(timespec& ts, uint64_t micros) {
  ts.tv_sec += static_cast<time_t>(micros / 1000000);
  ts.tv_nsec += static_cast<long>(micros % 1000000) * 1000L;
  // One carry is enough, as both parts are below a second. Adding 1500000 microseconds to 5 s and
  // 600000000 ns gives 6 s and 1100000000 ns, carried to 7 s and 100000000 ns.
  if (ts.tv_nsec >= kNanosPerSecond) {
    ts.tv_sec += 1;
    ts.tv_nsec -= kNanosPerSecond;
  }
}

}  // namespace

RecordingTimeSource::RecordingTimeSource(time_t wallSeconds) {
  wall_.tv_sec = wallSeconds;
  steady_.tv_sec = 1000;
}

timespec RecordingTimeSource::wallNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  return wall_;
}

timespec RecordingTimeSource::steadyNow() {
  std::lock_guard<std::mutex> lock(mutex_);
  return steady_;
}

struct tm RecordingTimeSource::localNow() {
  const time_t now = wallNow().tv_sec;
  struct tm local {};
  ::localtime_r(&now, &local);
  return local;
}

int RecordingTimeSource::sleepMicros(uint32_t micros) {
  std::function<void(uint64_t)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(micros);
    advanceLocked(micros);
    hook = hook_;
  }
  // Called on a copy and outside the lock, so that the hook can read or move this clock without a
  // deadlock.
  if (hook) hook(micros);
  return 0;
}

void RecordingTimeSource::setWallTime(const timespec& wall) {
  std::lock_guard<std::mutex> lock(mutex_);
  wall_ = wall;
}

void RecordingTimeSource::setLocalTimeOfDay(int hour, int minute, int second) {
  std::lock_guard<std::mutex> lock(mutex_);
  struct tm local {};
  ::localtime_r(&wall_.tv_sec, &local);
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;  // let mktime decide for the new time of day
  // The date stays that of the current wall time in the local time zone, so the clock can jump
  // backwards.
  wall_.tv_sec = ::mktime(&local);
  wall_.tv_nsec = 0;
}

void RecordingTimeSource::advanceMicros(uint64_t micros) {
  std::lock_guard<std::mutex> lock(mutex_);
  advanceLocked(micros);
}

// The caller must hold mutex_, which cannot be locked twice by one thread.
void RecordingTimeSource::advanceLocked(uint64_t micros) {
  addMicros(wall_, micros);
  addMicros(steady_, micros);
}

std::vector<uint64_t> RecordingTimeSource::sleptMicros() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

std::vector<uint64_t> RecordingTimeSource::sleptMillis() const {
  std::vector<uint64_t> millis;
  // Whole milliseconds only: a sleep of 1500 microseconds counts as 1, one of 999 as 0.
  for (uint64_t micros : sleptMicros()) millis.push_back(micros / 1000);
  return millis;
}

std::vector<double> RecordingTimeSource::sleptSeconds() const {
  std::vector<double> seconds;
  for (uint64_t micros : sleptMicros()) seconds.push_back(static_cast<double>(micros) / 1e6);
  return seconds;
}

uint64_t RecordingTimeSource::totalSleptMicros() const {
  uint64_t total = 0;
  for (uint64_t micros : sleptMicros()) total += micros;
  return total;
}

void RecordingTimeSource::clearSleeps() {
  std::lock_guard<std::mutex> lock(mutex_);
  sleeps_.clear();
}

void RecordingTimeSource::setSleepHook(std::function<void(uint64_t micros)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

ScopedTimeSource::ScopedTimeSource(TimeSource& source) : previous_(setTimeSourceForTesting(&source)) {}

// Nested scopes must end in reverse order, or an older source comes back too early.
ScopedTimeSource::~ScopedTimeSource() { setTimeSourceForTesting(previous_); }

}  // namespace tolvkit::testing
