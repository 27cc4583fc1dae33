#include <korvi-daemon/ipc/interval_count.h>

#include <utility>

namespace DomainIpc {

size_t IntervalCount::add(size_t events, Clock::time_point now) {
  unsaid_ += events;
  if (unsaid_ == 0 || (said_ && now - lastSaid_ < interval_)) return 0;
  said_ = true;
  lastSaid_ = now;
  return std::exchange(unsaid_, 0);
}

size_t IntervalCount::rest() { return std::exchange(unsaid_, 0); }

}  // namespace DomainIpc
