#include <korvi-daemon/platform/boot_time.h>

#include <tolvkit/platform/installed.h>

namespace Platform {

BootTime::~BootTime() = default;

namespace {
tolvkit::platform::detail::Installed<const BootTime> g_bootTime;
}  // namespace

const BootTime& currentBootTime() { return g_bootTime.current(systemBootTime()); }

const BootTime* setBootTimeForTesting(const BootTime* bootTime) {
  return g_bootTime.install(bootTime, systemBootTime());
}

}  // namespace Platform
