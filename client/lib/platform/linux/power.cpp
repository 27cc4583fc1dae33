#include <korvi-daemon/platform/power.h>

#include <korvi-daemon/platform/mac_event_monitor.h>

#include <atomic>

#include <tolvkit/log/log.h>

namespace Platform {

namespace {

// Whether a task may start is the event monitor's answer (power source and sleep state); Linux has no
// assertion to keep the machine awake, so assertions are granted and released without effect.
class LinuxPower : public Power {
 public:
  bool proceedBackup() const override { return MacEventMonitor::getInstance().proceedBackup(); }
  int setPowerState(bool /*busy*/) const override {
    TOLV_LOG_DEBUG("This system does not support power conf.\n");
    return 0;
  }
  int createAssertion(const std::string& /*type*/, uint32_t /*level*/, const std::string& /*name*/,
                      uint32_t& id) const override {
    // Ids stay non-zero, as the handler takes 0 for "none held".
    uint32_t next = 0;
    do next = nextAssertion_.fetch_add(1) + 1;
    while (next == 0);
    id = next;
    return 0;
  }
  int releaseAssertion(uint32_t /*id*/) const override { return 0; }

 private:
  mutable std::atomic<uint32_t> nextAssertion_{0};
};

}  // namespace

const Power& systemPower() {
  static const LinuxPower power;
  return power;
}

}  // namespace Platform
