// Holds one bandwidth share for the lifetime of one upload attempt: taken when
// created (blocking), given back when it ends, successful or not, with the speed
// the uploader stored into _actualRate.
#pragma once

#include <cstdint>
#include <memory>

#include <tolvkit/transfer_agent/transfer_ratelimiter.h>

namespace tolvkit {

class ScopedRateResource : public std::enable_shared_from_this<ScopedRateResource> {
 public:
  // An empty pointer grants UNLIMIT_RATE and releases nothing.
  explicit ScopedRateResource(std::shared_ptr<RateLimiter> const& limiter);
  // Releasing must not fail; if it does, the process ends.
  ~ScopedRateResource();
  ScopedRateResource(const ScopedRateResource&) = delete;
  ScopedRateResource& operator=(const ScopedRateResource&) = delete;

  const RateInfo& getRateInfo() const { return _rateInfo; }

  // The speed the upload reached, bytes per second; UNLIMIT_RATE when not measured.
  int64_t _actualRate = RateLimiter::UNLIMIT_RATE;

 private:
  std::shared_ptr<RateLimiter> _limiter;
  RateInfo _rateInfo;
};

}  // namespace tolvkit
