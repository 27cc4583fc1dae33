#include <korvi-daemon/platform/power.h>

#include <korvi-daemon/platform/mac_event_monitor.h>

#include <tolvkit/log/log.h>

namespace Platform {

namespace {

// Whether a task may start is the event monitor's answer (power source and sleep state); Linux has no
// assertion to keep the machine awake.
class LinuxPower : public Power {
 public:
  bool proceedBackup() const override { return MacEventMonitor::getInstance().proceedBackup(); }
  int setPowerState(bool /*busy*/) const override {
    TOLV_LOG_DEBUG("This system does not support power conf.\n");
    return 0;
  }
};

}  // namespace

const Power& systemPower() {
  static const LinuxPower power;
  return power;
}

}  // namespace Platform
