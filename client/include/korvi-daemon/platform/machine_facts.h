// The facts of the machine the daemon runs on that the system itself tells.
// Not a seam: they are read once at start-up into a DeviceInfo (mac-utils/device_info.h), and tests
// install a DeviceInfo of their own (DeviceInfo::install) instead.
#pragma once

#include <optional>
#include <string>

namespace Platform {

struct MachineFacts {
  std::string serial;  // the hardware serial number; empty when it could not be read
  std::string osVersion;
  std::string osDistro;
  bool arm = false;
  // The UUID of the file system mounted at "/" as the system names it; empty when it names none
  // (no udev, or a root without a block device of its own, as in many containers).
  std::string rootVolumeUuid;
};

// Reads this machine's hardware serial (on Linux the DMI serial, else the machine id), system version
// and name, architecture and root volume UUID (on Linux the name udev gives the root's block device
// in /dev/disk/by-uuid). Nothing (logged) when the system's version cannot be read. Any thread.
std::optional<MachineFacts> readMachineFacts();

}  // namespace Platform
