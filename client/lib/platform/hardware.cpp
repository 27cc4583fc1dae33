#include <korvi-daemon/platform/hardware.h>

#include <tolvkit/platform/installed.h>

namespace Platform {

Hardware::~Hardware() = default;

namespace {
tolvkit::platform::detail::Installed<const Hardware> g_hardware;
}  // namespace

const Hardware& currentHardware() { return g_hardware.current(systemHardware()); }

const Hardware* setHardwareForTesting(const Hardware* hardware) {
  return g_hardware.install(hardware, systemHardware());
}

}  // namespace Platform
