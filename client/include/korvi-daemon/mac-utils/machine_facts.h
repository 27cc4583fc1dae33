// The facts of the machine the daemon runs on, as DeviceInfo gives them to the rest of the daemon.
// Not a seam: the facts are read once into a DeviceInfo, and tests install a DeviceInfo of their
// own (DeviceInfo::install) instead.
#pragma once

#include <memory>

class DeviceInfo;

namespace Platform {

// Reads this machine's hardware serial (on Linux the DMI serial, else the machine id), network
// hardware addresses, system version and name and architecture, once. Null (logged) when the
// system's version cannot be read. Any thread.
std::unique_ptr<DeviceInfo> readMachineFacts();

}  // namespace Platform
