// Which power source powers the machine now.
#pragma once

#include <string>

namespace Platform {

class PowerSources {
 public:
  virtual ~PowerSources();
  // True with the providing source's type, "AC Power" or "Battery Power"; false when the system
  // gives no power-source information. Safe from any thread; never throws.
  virtual bool providingPowerSourceType(std::string& type) const = 0;
};

// The system's power sources. On Linux: /sys/class/power_supply (a mains supply online gives
// "AC Power", else a battery "Battery Power", neither no information), unless the stand-in world
// names the source (power.source: a type, or null for none).
const PowerSources& systemPowerSources();
const PowerSources& currentPowerSources();
// Installs `sources` for the whole process (nullptr restores the system's) and returns the
// previously installed test object. The caller keeps it alive while installed. Tests only.
const PowerSources* setPowerSourcesForTesting(const PowerSources* sources);

}  // namespace Platform
