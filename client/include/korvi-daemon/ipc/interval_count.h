// A count of like events (a refused connection, a failed accept) said in one log line per
// interval instead of one per event, so that a peer repeating them as fast as it can fills
// no log: the first is due at once, those that follow are due together once the interval since
// the last line has passed. Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>

namespace DomainIpc {

class IntervalCount {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IntervalCount(std::chrono::milliseconds interval) : interval_(interval) {}

  // Counts `events` at `now` (none, to ask only); returns how many are to be said now, 0 when no
  // line is due, and then starts the next interval.
  size_t add(size_t events, Clock::time_point now);
  // What was counted and not yet said, cleared: for a last line at the end.
  size_t rest();

 private:
  std::chrono::milliseconds interval_;
  size_t unsaid_ = 0;
  bool said_ = false;
  Clock::time_point lastSaid_{};
};

}  // namespace DomainIpc
