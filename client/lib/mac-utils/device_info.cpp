#include <korvi-daemon/mac-utils/device_info.h>

#include <sys/utsname.h>

#include <tolvkit/platform/installed.h>

#include <korvi-daemon/mac-utils/command.h>
#include <korvi-daemon/mac-utils/executor.h>
#include <korvi-daemon/platform/system_paths.h>

namespace {

// Asks the system each time: the answers are cheap and a test world may change them.
class SystemDeviceInfo : public DeviceInfo {
 public:
  std::string getOsVersion() override {
    Executor executor;
    CmdResult r = executor.executeCmd(
        Command::program({Platform::systemPath("/usr/bin/sw_vers"), "-productVersion"}), 1, 0, false, true);
    if (r.exitCode != 0) return "";
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == ' ')) r.output.pop_back();
    return r.output;
  }

  bool isArm() override {
    struct utsname name {};
    if (::uname(&name) != 0) return false;
    const std::string machine = name.machine;
    return machine == "arm64" || machine == "aarch64";
  }
};

SystemDeviceInfo& systemDeviceInfo() {
  static SystemDeviceInfo info;
  return info;
}

tolvkit::platform::detail::Installed<DeviceInfo>& installedDeviceInfo() {
  static tolvkit::platform::detail::Installed<DeviceInfo> installed;
  return installed;
}

}  // namespace

DeviceInfo::~DeviceInfo() = default;

DeviceInfo& DeviceInfo::getInstance() { return installedDeviceInfo().current(systemDeviceInfo()); }

DeviceInfo* DeviceInfo::setInstanceForTesting(DeviceInfo* info) {
  return installedDeviceInfo().install(info, systemDeviceInfo());
}
