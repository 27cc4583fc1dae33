#include <korvi-daemon/platform/event_monitor.h>

#include <tolvkit/log/log.h>

namespace Platform {

namespace {

class LinuxEventMonitor : public EventMonitor {
 public:
  bool initialize() override {
    TOLV_LOG_WARN("event monitor set-up failed: this system sends no log-out, log-in, screen-lock or power events");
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
