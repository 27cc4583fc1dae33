#include <korvi-daemon/platform/event_monitor.h>

#include <tolvkit/log/log.h>

namespace Platform {

namespace {

class LinuxEventMonitor : public EventMonitor {
 public:
  bool initialize() override {
    // The system's nature, not a fault: the daemon runs on without session events.
    TOLV_LOG_INFO("no session events on this system: log-out, log-in, screen-lock and power events are not watched");
    return false;
  }
  void deinitialize() override {}
  bool checkLogoutEvent() override { return false; }
  bool checkScreenLockEvent() override { return false; }
  bool checkLoginEvent() override { return false; }
};

}  // namespace

EventMonitor& systemEventMonitor() {
  static LinuxEventMonitor monitor;
  return monitor;
}

}  // namespace Platform
