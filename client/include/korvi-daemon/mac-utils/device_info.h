// Facts about the Mac the daemon runs on that the command layer branches on: the macOS
// version and the processor family.
//
// Thread-safety: getInstance() and the installer may be called from any thread; an
// implementation answers from any thread. Nothing here throws.
#pragma once

#include <string>

class DeviceInfo {
 public:
  virtual ~DeviceInfo();

  // The instance in use: the system's, unless a test installed its own.
  static DeviceInfo& getInstance();
  // Installs `info` for the whole process (nullptr restores the system's) and returns the one
  // installed before (nullptr for the system's). The caller keeps `info` alive while it is
  // installed. Meant for tests only.
  static DeviceInfo* setInstanceForTesting(DeviceInfo* info);

  // The macOS product version, such as "13.4.1"; "" when it cannot be told.
  virtual std::string getOsVersion() = 0;
  // True on Apple silicon.
  virtual bool isArm() = 0;
};
