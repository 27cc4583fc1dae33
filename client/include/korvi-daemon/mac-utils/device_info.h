// What the daemon knows of the Mac it runs on, collected once at start-up: the hardware serial
// number, the network interfaces' MAC addresses, the system's version texts and the root volume's
// UUID.
#pragma once

#include <memory>
#include <string>
#include <vector>

class DeviceInfo {
 public:
  virtual ~DeviceInfo();

  // The hardware serial number; empty when it could not be read.
  virtual std::string getUuid() const = 0;
  // The interfaces' MAC addresses, "%02X:%02X:%02X:%02X:%02X:%02X", virtual machines' left out;
  // the one element "getMAC error" when the interfaces could not be read.
  virtual std::vector<std::string> getMAC() const = 0;
  virtual std::string getOsVersion() const = 0;
  virtual std::string getOsDistro() const = 0;
  virtual bool isArm() const = 0;
  // The UUID of the volume holding "/"; empty when the system names none.
  virtual std::string getRootVolumeUuid() const = 0;

  // The holder in use; null until start-up (or a test) installs one. Getters are safe from any
  // thread.
  static const DeviceInfo* getInstance();
  // Installs `info` for the whole process (nullptr removes it) and returns the previous one. The
  // caller keeps `info` alive while it is installed.
  static const DeviceInfo* install(const DeviceInfo* info);
};

// This machine's description: the system's facts (Platform::readMachineFacts) and the interfaces'
// hardware addresses, read once. Null (logged) when the facts cannot be read. Any thread.
std::unique_ptr<DeviceInfo> readThisMachine();

// The MAC list's value when the interfaces could not be read.
inline constexpr const char* kMacReadError = "getMAC error";
