// The facts behind DeviceInfo, which forwards every call here. Each operation holds the mutex for
// its whole length.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class DeviceInfoImpl {
 public:
  int initialize();

  std::string getOsVersion() const;
  std::string getMacOsVersion() const;
  std::string getOsDistro() const;
  std::string getOsArch() const;
  bool isArm() const;
  std::string getHwModel() const;
  int32_t getCpuNumber() const;
  int32_t getMemorySize() const;
  std::string getUuid() const;
  std::vector<std::string> getMAC() const;

 private:
  mutable std::mutex mutex_;
  int32_t cpuNumber_ = 0;
  int32_t memorySizeMiB_ = 0;
  std::string osVersion_;
  std::string macOsVersion_;
  std::string osDistro_;
  bool x86_64_ = false;
  bool arm_ = false;
  std::string serial_;
  std::string hwModel_;
  std::vector<std::string> macs_;
};
