/*
 * Holds one limiter share for the lifetime of an object, taken in the constructor and returned in
 * the destructor; with a null limiter neither step happens.
 */
#include <tolvkit/transfer_agent/scoped_rate_resource.h>

namespace tolvkit {

ScopedRateResource::ScopedRateResource(std::shared_ptr<RateLimiter> const& limiter) : _limiter(limiter) {
  if (_limiter) _rateInfo = _limiter->acquire();
}

ScopedRateResource::~ScopedRateResource() {
  if (_limiter) _limiter->release(_rateInfo, _actualRate);
}

}  // namespace tolvkit
