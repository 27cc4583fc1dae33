/*
 * Divides a bandwidth budget, which may vary by time of day, into shares and learns from measured
 * speeds how large a share should be. acquire queues the caller, applies the slot in force and
 * grants to the front of the queue alone; release returns the share, adjusts the estimate and
 * wakes the front. A granted caller wakes the next, so one release can serve several waiters. The
 * budget, slot table and queue are guarded by one mutex, which the underscore methods expect their
 * caller to hold.
 */
#include <tolvkit/transfer_agent/transfer_ratelimiter.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

namespace tolvkit {

namespace {

// Truncates toward zero, saturating instead of overflowing for large ratios.
int64_t truncToRate(double value) {
  // NaN fails both comparisons below and would reach the cast, where converting it is undefined.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
  // The int64 maximum rounds up to 2^63 as a double, so the test has to be >= : a value of exactly
  // 2^63 would already overflow the cast.
  if (value >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

// a - b + c in 64-bit two's complement, as the bookkeeping of a new maximum wants.
int64_t wrapShift(int64_t a, int64_t b, int64_t c) {
  // The arithmetic is unsigned because signed overflow is undefined, while unsigned wraps.
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b) + static_cast<uint64_t>(c));
}

void validateTimeRates(std::vector<TimeRate> const& timeRates) {
  if (timeRates.empty()) TOLV_THROW(exception::InvalidArgument, "timeRates is empty");
  // The slot lookup steps back from the first later start, so a slot at minute 0 guarantees that
  // there is one to step back to.
  if (timeRates.front().time != 0) TOLV_THROW(exception::InvalidArgument, "the first time slot start time is not 0");
  for (const TimeRate& slot : timeRates) {
    if (slot.rate <= 0 && slot.rate != RateLimiter::UNLIMIT_RATE) {
      TOLV_THROW(exception::InvalidArgument, "rate is not positive or UNLIMIT_RATE");
    }
  }
  for (size_t i = 1; i < timeRates.size(); ++i) {
    // Equal starts pass; the lookup has its own rule for them.
    if (timeRates[i].time < timeRates[i - 1].time) TOLV_THROW(exception::InvalidArgument, "timeRates is not sorted");
  }
}

}  // namespace

void RateLimiter::Analytics::print() const {
  // With no grants recorded the mean would divide by zero.
  if (rates.empty()) return;
  double sum = 0;
  for (int64_t rate : rates) sum += static_cast<double>(rate);
  const double mean = sum / static_cast<double>(rates.size());
  double squares = 0;
  for (int64_t rate : rates) squares += (static_cast<double>(rate) - mean) * (static_cast<double>(rate) - mean);
  TOLV_LOG_DEBUG("[RateLimiter] mean: %.2f, stdDev: %.2f", mean,
                 std::sqrt(squares / static_cast<double>(rates.size())));
}

RateLimiter::RateLimiter(long long rate, double ratio) : RateLimiter(std::vector<TimeRate>{{0, rate}}, ratio) {}

RateLimiter::RateLimiter(std::vector<TimeRate> const& timeRates, double ratio) : _estimatedRatio(ratio) {
  validateTimeRates(timeRates);
  _timeRates = timeRates;
  // The first slot applies until the first acquire or setTimeRates looks at the clock.
  const int64_t rate = _timeRates.front().rate;
  _maxAvailableRate = rate;
  _currentAvailableRate = rate;
  _estimatedRate = truncToRate(ratio * static_cast<double>(rate));
  _minAcquirableRate = truncToRate(static_cast<double>(rate) * 0.1);
}

RateLimiter::~RateLimiter() { _analytics.print(); }

void RateLimiter::setTimeRates(std::vector<TimeRate> const& timeRates) {
  // Checked before the lock and the assignment, so a refused table leaves the limiter as it was.
  validateTimeRates(timeRates);
  std::lock_guard<std::mutex> lock(_mutex);
  _timeRates = timeRates;
  _adjustCurrentMaxAvailableRate();
}

void RateLimiter::_adjustCurrentMaxAvailableRate() {
  const struct tm local = getLocalTime();
  const int32_t minute = local.tm_hour * 60 + local.tm_min;
  // Finds the first slot starting at or after this minute. With starts 0, 480 and 1080, minute 600
  // finds 1080 and steps back to 480, while minute 480 matches exactly and stays.
  auto slot = std::lower_bound(_timeRates.begin(), _timeRates.end(), minute,
                               [](const TimeRate& rate, int32_t start) { return rate.time < start; });
  // Equal starts: the first of them at that very minute, the last one after it.
  if (slot == _timeRates.end() || slot->time != minute) --slot;
  // An unchanged rate is skipped, which keeps the learned estimate; a new maximum resets it to the
  // configured ratio.
  if (slot->rate != _maxAvailableRate) _setMaxAvailableRate(slot->rate);
}

void RateLimiter::_setMaxAvailableRate(int64_t maxAvailableRate) {
  _analytics.print();
  _analytics.rates.clear();
  TOLV_LOG_ERROR(
      "[INFO - RateLimiter] Before updating: _currentAvailableRate = [%lld] maxAvailableRate = [%lld] "
      "_maxAvailableRate = [%lld] _estimatedRate = [%lld] _minAcquirableRate = [%lld]",
      (long long)_currentAvailableRate, (long long)maxAvailableRate, (long long)_maxAvailableRate,
      (long long)_estimatedRate, (long long)_minAcquirableRate);
  // Shares still out keep counting against the new maximum.
  _currentAvailableRate = maxAvailableRate == UNLIMIT_RATE
                              ? UNLIMIT_RATE
                              : wrapShift(maxAvailableRate, _maxAvailableRate, _currentAvailableRate);
  // Assigned after the shift above, which still needs the old maximum. When an unlimited slot
  // ends, the old maximum and the free rate are equal and cancel out, leaving the whole new
  // maximum free.
  _maxAvailableRate = maxAvailableRate;
  _estimatedRate = truncToRate(_estimatedRatio * static_cast<double>(maxAvailableRate));
  _minAcquirableRate = truncToRate(static_cast<double>(maxAvailableRate) * 0.1);
  TOLV_LOG_ERROR(
      "[INFO - RateLimiter] After updating: _currentAvailableRate = [%lld] _maxAvailableRate = [%lld] "
      "_estimatedRate = [%lld] _minAcquirableRate = [%lld]",
      (long long)_currentAvailableRate, (long long)_maxAvailableRate, (long long)_estimatedRate,
      (long long)_minAcquirableRate);
}

RateInfo RateLimiter::acquire() {
  std::unique_lock<std::mutex> lock(_mutex);
  _adjustCurrentMaxAvailableRate();
  // Each request waits on its own condition variable, so a wake-up reaches the front caller and
  // nobody else. Shared ownership lets a waker notify after unlocking, even if the waiter has
  // already returned.
  const auto cv = std::make_shared<std::condition_variable>();
  _acquireQueue.push_back(AcquireRequest{cv});

  RateInfo info;
  try {
    for (;;) {
      if (_acquireQueue.front().cv == cv) {
        // The front waits for more than the minimum, so bandwidth is not split into tiny shares.
        // With a maximum of 1000, exactly 100 free is not enough.
        if (_currentAvailableRate > _minAcquirableRate) {
          const int64_t share =
              std::min<int64_t>(_currentAvailableRate / static_cast<int64_t>(_acquireQueue.size()), _estimatedRate);
          _analytics.rates.push_back(share);
          _currentAvailableRate -= share;
          info.acquiredRate = share;
          break;
        }
        // An unlimited grant subtracts nothing, and release accordingly adds nothing back for it.
        if (_maxAvailableRate == UNLIMIT_RATE) {
          info.acquiredRate = UNLIMIT_RATE;
          break;
        }
      }
      // Releases the mutex while waiting; the loop tests again after any wake-up, including a
      // spurious one.
      cv->wait(lock);
    }
  } catch (...) {
    // A request left in the queue would stall every later caller.
    const bool wasFront = _acquireQueue.front().cv == cv;
    _acquireQueue.erase(std::find_if(_acquireQueue.begin(), _acquireQueue.end(),
                                     [&](const AcquireRequest& request) { return request.cv == cv; }));
    // If the front leaves, the new front has to be told, since it may have been waiting only for
    // its turn.
    if (wasFront && !_acquireQueue.empty()) {
      const auto next = _acquireQueue.front().cv;
      lock.unlock();
      next->notify_one();
    }
    throw;
  }
  info.estimatedRate = _estimatedRate;
  _acquireQueue.pop_front();
  // The next caller tests what this grant left over and waits on if that is too little.
  if (!_acquireQueue.empty()) {
    const auto next = _acquireQueue.front().cv;
    lock.unlock();
    next->notify_one();
  }
  return info;
}

void RateLimiter::release(RateInfo const& info, long long actualRate) {
  std::unique_lock<std::mutex> lock(_mutex);
  // A share granted without a limit was never subtracted, and under an unlimited maximum there is
  // no budget to return it to.
  if (info.acquiredRate != UNLIMIT_RATE && _maxAvailableRate != UNLIMIT_RATE) {
    int64_t sum = 0;
    _currentAvailableRate = __builtin_add_overflow(_currentAvailableRate, info.acquiredRate, &sum)
                                ? std::numeric_limits<int64_t>::max()
                                : sum;
  }
  if (_maxAvailableRate == UNLIMIT_RATE) {
    _currentAvailableRate = UNLIMIT_RATE;
  } else if (_currentAvailableRate > _maxAvailableRate) {
    // Returns cannot lift the free rate above the maximum, for instance when a share is returned
    // twice.
    _currentAvailableRate = _maxAvailableRate;
  }
  // Runs before the wake-up, so the next caller is capped by the new estimate.
  _adjustEstimatedRate(info, actualRate);
  if (!_acquireQueue.empty()) {
    const auto next = _acquireQueue.front().cv;
    lock.unlock();
    next->notify_one();
  }
}

void RateLimiter::_adjustEstimatedRate(RateInfo const& info, long long actualRate) {
  if (actualRate == UNLIMIT_RATE) {
    TOLV_LOG_ERROR("actual upload rate is not set, this only happens in unit test");
    return;
  }
  // Only a share held down by the estimate says whether the estimate fits; an
  // uncapped share says nothing about it.
  if (info.acquiredRate == UNLIMIT_RATE || info.acquiredRate != info.estimatedRate) return;
  // The new estimate comes from the share itself, so several equal shares released together do not
  // compound. For 250000, a speed below 187500 gives 225000, one above 225000 gives 275000, and
  // anything between leaves the estimate alone.
  const double share = static_cast<double>(info.acquiredRate);
  if (truncToRate(0.75 * share) > actualRate) {
    _estimatedRate = truncToRate(0.9 * share);
  } else if (truncToRate(0.9 * share) < actualRate) {
    _estimatedRate = truncToRate(1.1 * share);
  }
  // Keeps a run of slow transfers from shrinking the shares towards zero.
  if (_estimatedRate < _minAcquirableRate) _estimatedRate = _minAcquirableRate;
}

int64_t RateLimiter::getMaxAvailableRate() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _maxAvailableRate;
}

// A caller granted at once joins and leaves the queue under one lock, so the count shows callers
// still waiting for their grant.
std::size_t RateLimiter::getWaitingCount() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _acquireQueue.size();
}

}  // namespace tolvkit
