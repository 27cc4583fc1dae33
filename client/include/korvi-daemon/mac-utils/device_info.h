// What the daemon knows of the Mac it runs on: the system's version and name, processor family,
// hardware model, processor count, memory size, hardware serial number and the network interfaces'
// hardware addresses. The service start-up reads them once (initialize); every other part of the
// daemon asks the process-wide instance afterwards.
//
// Thread-safety: every operation takes the object's mutex for its whole length, so a reader on
// another thread waits while initialize runs its commands. Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DeviceInfoImpl;

class DeviceInfo {
 public:
  // An object with no facts yet: texts empty, counts 0, flags false. The daemon uses
  // getInstance(); tests may make their own.
  DeviceInfo();
  virtual ~DeviceInfo();
  DeviceInfo(const DeviceInfo&) = delete;
  DeviceInfo& operator=(const DeviceInfo&) = delete;

  // Reads the facts, in order: product version, kernel version, hardware model, memory, processor
  // count, product name, serial number, hardware addresses. 0 when every fact was read; -1 after
  // one error line at the first that could not be, the facts read before it kept.
  virtual int initialize();

  // The product version with the processor suffixes: "13.4.1-x64-arm" on Apple silicon,
  // "13.4.1-x64-intel" on an Intel Mac, "13.4.1-x86-intel" when the kernel names neither family.
  virtual std::string getOsVersion() const;
  // The product version as the system prints it ("13.4.1").
  virtual std::string getMacOsVersion() const;
  // The product name ("macOS").
  virtual std::string getOsDistro() const;
  // "x64" on a kernel built for x86-64, else "arm".
  virtual std::string getOsArch() const;
  // Whether the kernel version text names ARM (upper case).
  virtual bool isArm() const;
  virtual std::string getHwModel() const;
  virtual int32_t getCpuNumber() const;
  // Physical memory in MiB.
  virtual int32_t getMemorySize() const;
  // The hardware serial number.
  virtual std::string getUuid() const;
  // The interfaces' hardware addresses, "%02X:%02X:%02X:%02X:%02X:%02X", virtual machines' left
  // out; the one element "getMAC error" when the interfaces could not be read.
  virtual std::vector<std::string> getMAC() const;

  // The object in use: the one a test installed, else the process-wide instance, created on first
  // use. Never null.
  static DeviceInfo* getInstance();
  // Tests' hook: makes `info` the object in use for the whole process (nullptr puts the
  // process-wide instance back) and returns the previously installed one (nullptr when none was).
  // The caller keeps `info` alive while it is installed.
  static DeviceInfo* install(DeviceInfo* info);

 private:
  std::unique_ptr<DeviceInfoImpl> impl_;
};

// The MAC list's value when the interfaces could not be read.
inline constexpr const char* kMacReadError = "getMAC error";
