#include <korvi-daemon/platform/power.h>

#include <tolvkit/log/log.h>

namespace Platform {

namespace {

// Linux has no sleep notifications the daemon follows nor an assertion to keep the machine awake.
class LinuxPower : public Power {
 public:
  bool proceedBackup() const override { return true; }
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
