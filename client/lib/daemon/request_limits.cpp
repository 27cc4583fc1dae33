#include <korvi-daemon/daemon/request_limits.h>

#include <korvi-daemon/ipc/message_terminator.h>

namespace KorviDaemon {

RequestLimits requestLimitsFor(ActionAccess highest) {
  if (highest == ActionAccess::kAnyUser) return {size_t{64} << 10, {1024, 16}};
  return {DomainIpc::kMaxMessageBytes, {size_t{64} << 10, 64}};
}

}  // namespace KorviDaemon
