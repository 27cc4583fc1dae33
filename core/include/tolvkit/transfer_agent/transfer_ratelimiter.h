// The upload bandwidth shared among concurrent uploads.
//
// The bandwidth is a table of time-of-day slots, each with a maximum rate in
// bytes per second or UNLIMIT_RATE. An upload takes a share with acquire()
// before it starts and gives it back with release() and the speed it reached.
// Waiting callers are served strictly in arrival order; a share is the free
// bandwidth divided among the waiting callers, capped by an estimate that grows
// when uploads use their share and shrinks when they do not.
//
// The slot in force is looked up (through tolvkit/time) only by acquire() and
// setTimeRates(). Any number of threads may share one limiter; it must not be
// destroyed while callers wait in acquire().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace tolvkit {

// One slot: from minute `time` of the local day (0..1439) until the next slot's
// start or midnight, at most `rate` bytes per second (or UNLIMIT_RATE).
struct TimeRate {
  int32_t time;
  int64_t rate;
};

struct RateInfo;

// One caller waiting in acquire(); it sleeps on its own condition variable so a
// wake-up reaches exactly the caller at the front.
struct AcquireRequest {
  std::shared_ptr<std::condition_variable> cv;
};

class RateLimiter {
 public:
  // As a rate: no limit. As a share: send without a cap. As a measured speed:
  // nothing was measured.
  static constexpr int64_t UNLIMIT_RATE = std::numeric_limits<int64_t>::min();

  // The limited shares granted since the maximum last changed.
  struct Analytics {
    std::vector<int64_t> rates;
    // Debug line with the mean and population standard deviation; nothing when empty.
    void print() const;
  };

  // The one-slot table {0, rate}.
  RateLimiter(long long rate, double ratio);
  // Validates the table (InvalidArgument, see setTimeRates) and starts from its
  // first slot whatever the time of day; `ratio` times the maximum is the estimate.
  RateLimiter(std::vector<TimeRate> const& timeRates, double ratio);
  // Prints the analytics.
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Replaces the table and applies the slot of the current time. A table that is
  // empty, does not start at minute 0, holds a rate that is neither positive nor
  // UNLIMIT_RATE, or goes back in time raises InvalidArgument and changes nothing.
  void setTimeRates(std::vector<TimeRate> const& timeRates);

  // Blocks until this caller is first in line and more than a tenth of the maximum
  // is free (or the maximum is UNLIMIT_RATE); no time-out.
  RateInfo acquire();
  // Gives a share back with the speed the upload reached (UNLIMIT_RATE when it
  // measured none) and wakes the first waiting caller.
  void release(RateInfo const& info, long long actualRate);

  int64_t getMaxAvailableRate() const;
  // Callers waiting in acquire() right now.
  std::size_t getWaitingCount() const;

 private:
  void _adjustCurrentMaxAvailableRate();
  void _setMaxAvailableRate(int64_t maxAvailableRate);
  void _adjustEstimatedRate(RateInfo const& info, long long actualRate);

  int64_t _maxAvailableRate;
  int64_t _currentAvailableRate;
  int64_t _minAcquirableRate;
  int64_t _estimatedRate;
  double _estimatedRatio;
  std::deque<AcquireRequest> _acquireQueue;
  std::vector<TimeRate> _timeRates;
  Analytics _analytics;
  mutable std::mutex _mutex;
};

// One granted share.
struct RateInfo {
  // Bytes per second, or UNLIMIT_RATE to send without a cap.
  int64_t acquiredRate = RateLimiter::UNLIMIT_RATE;
  // The limiter's estimate when the share was granted.
  int64_t estimatedRate = RateLimiter::UNLIMIT_RATE;
};

}  // namespace tolvkit
