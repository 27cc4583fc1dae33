#include "device_info_impl.h"

#include <utility>

#include <tolvkit/log/log.h>

#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/mac-utils/network.h>
#include <korvi-daemon/platform/hardware.h>

namespace {

// Start-up waits on these: a tool that does not answer fails the start instead of holding it.
constexpr int kToolSeconds = 60;

// One try, the command logged; false when it exits non-zero or runs out of time.
bool readCommand(Executor& executor, const std::string& line, std::string& out) {
  const CmdResult result = executor.executeCmd(Command::shell(line, {}, line), 1, kToolSeconds, true, true);
  if (result.exitCode != 0) return false;
  out = result.output;
  return true;
}

void cutAtLineEnd(std::string& text) {
  const size_t end = text.find('\n');
  if (end != std::string::npos) text.erase(end);
}

}  // namespace

int DeviceInfoImpl::initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  Executor executor;
  std::string kernelVersion;
  std::string productName;
  if (!readCommand(executor, "sysctl -n kern.osproductversion", macOsVersion_)) {
    TOLV_LOG_ERROR("get kern.osproductversion failed");
    return -1;
  }
  if (!readCommand(executor, "sysctl -n kern.version", kernelVersion)) {
    TOLV_LOG_ERROR("get kern.version failed");
    return -1;
  }
  if (!readCommand(executor, "sysctl -n hw.model", hwModel_)) {
    TOLV_LOG_ERROR("get hw.model failed\n");
    return -1;
  }
  // The service receives the model as its own value: a line end read with it is no part of it.
  cutAtLineEnd(hwModel_);
  uint64_t memoryBytes = 0;
  if (Platform::currentHardware().memoryBytes(memoryBytes) != 0) {
    TOLV_LOG_ERROR("get hw.memsize failed");
    return -1;
  }
  memorySizeMiB_ = static_cast<int32_t>(memoryBytes >> 20);
  if (Platform::currentHardware().logicalCpuCount(cpuNumber_) != 0) {
    TOLV_LOG_ERROR("get hw.logicalcpu failed");
    return -1;
  }
  if (!readCommand(executor, "sw_vers -productName", productName)) {
    TOLV_LOG_ERROR("get productName failed");
    return -1;
  }
  cutAtLineEnd(productName);
  cutAtLineEnd(macOsVersion_);
  cutAtLineEnd(kernelVersion);
  // The pipeline's status is the last cut's: a profiler that failed shows only as an empty serial,
  // which would otherwise pass for this Mac's identity.
  std::string serial;
  if (!readCommand(executor, "system_profiler SPHardwareDataType | grep Serial | cut -d ':' -f2 | cut -d ' ' -f2",
                   serial) ||
      (cutAtLineEnd(serial), serial.empty())) {
    TOLV_LOG_ERROR("get serial number failed");
    return -1;
  }
  serial_ = serial;
  x86_64_ = kernelVersion.find("X86_64") != std::string::npos;
  arm_ = kernelVersion.find("ARM") != std::string::npos;
  osDistro_ = productName;
  osVersion_ = macOsVersion_ + (arm_ || x86_64_ ? "-x64" : "-x86") + (arm_ ? "-arm" : "-intel");
  macs_ = network::getMAC();
  return 0;
}

std::string DeviceInfoImpl::getOsVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return osVersion_;
}

std::string DeviceInfoImpl::getMacOsVersion() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return macOsVersion_;
}

std::string DeviceInfoImpl::getOsDistro() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return osDistro_;
}

std::string DeviceInfoImpl::getOsArch() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return x86_64_ ? "x64" : "arm";
}

bool DeviceInfoImpl::isArm() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arm_;
}

std::string DeviceInfoImpl::getHwModel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hwModel_;
}

int32_t DeviceInfoImpl::getCpuNumber() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cpuNumber_;
}

int32_t DeviceInfoImpl::getMemorySize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return memorySizeMiB_;
}

std::string DeviceInfoImpl::getUuid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serial_;
}

std::vector<std::string> DeviceInfoImpl::getMAC() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return macs_;
}
