#include <korvi-daemon/mac-utils/network_callback.h>

#include <korvi-daemon/platform/reachability.h>
#include <korvi-daemon/utility/utility.h>
#include <tolvkit/log/log.h>

namespace {

constexpr const char* kQueueLabel = "KorviBackup.networkCallback";

// Runs on the watch's thread, one call at a time; touches no daemon state.
void networkChangeCallback(Platform::ReachabilityWatch* /*target*/, uint32_t flags, void* /*context*/) {
  const bool active = (flags & Platform::kReachable) != 0 && (flags & Platform::kConnectionRequired) == 0;
  if (active) {
    TOLV_LOG_INFO("Network have changed, Network is active");
  } else {
    TOLV_LOG_INFO("Network have changed, Network is inactive");
  }
  AgentBackup::dumpNetworkInfo();
}

}  // namespace

NetworkCallback::NetworkCallback() = default;

NetworkCallback::~NetworkCallback() { finalize(); }

void NetworkCallback::initialize() {
  finalize();
  reachability_ = Platform::currentReachability().createForNetwork();
  if (reachability_ == nullptr) {
    TOLV_LOG_ERROR("reachabilityRef is NULL");
    return;
  }
  if (!reachability_->setCallback(&networkChangeCallback, nullptr)) TOLV_LOG_ERROR("set callback fail");
  if (!reachability_->schedule(kQueueLabel)) TOLV_LOG_ERROR("set dispatch queue fail");
}

void NetworkCallback::finalize() {
  if (reachability_ == nullptr) return;
  if (!reachability_->unschedule()) TOLV_LOG_ERROR("unscheduled callback function fail");
  reachability_->setCallback(nullptr, nullptr);
  reachability_.reset();
}
