// When the computer last started, which tells a reboot from a restart of the daemon alone.
#pragma once

#include <cstdint>

namespace Platform {

class BootTime {
 public:
  virtual ~BootTime();

  // The system's boot time in Unix seconds: 0, or -1 (`seconds` untouched) when it cannot be read.
  // Safe from any thread.
  virtual int bootTime(uint32_t& seconds) const = 0;
};

// The system's boot time. Stateless; always available.
const BootTime& systemBootTime();

// The boot time in use: the system's unless a test installed another.
const BootTime& currentBootTime();

// Installs `bootTime` for the whole process (nullptr restores the system's) and returns the
// previously installed one (nullptr when it was the system's). The swap is atomic; the caller keeps
// `bootTime` alive until it is replaced. Meant for tests only.
const BootTime* setBootTimeForTesting(const BootTime* bootTime);

}  // namespace Platform
