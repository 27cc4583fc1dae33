#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/mac-utils/device_info.h>
#include <korvi-daemon/mac-utils/network.h>
#include <korvi-daemon/platform/event_monitor.h>
#include <korvi-daemon/platform/kernel_extension.h>

namespace {

std::string osReleaseVersion() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string value = line.substr(11);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

TEST(StartupPlatformTest, MachineFactsAreThisMachines) {
  const std::unique_ptr<DeviceInfo> facts = readThisMachine();
  ASSERT_NE(facts, nullptr);
  EXPECT_EQ(facts->getOsVersion(), osReleaseVersion());
  EXPECT_FALSE(facts->getOsDistro().empty());
  EXPECT_EQ(facts->getMAC(), network::getMAC());
  std::string serial;
  std::getline(std::ifstream("/sys/class/dmi/id/product_serial"), serial);
  std::string machineId;
  std::getline(std::ifstream("/etc/machine-id"), machineId);
  EXPECT_EQ(facts->getUuid(), serial.empty() ? machineId : serial);
}

// This system has no kernel extension of the daemon's: every load reports it missing and nothing is
// recorded as loaded.
TEST(StartupPlatformTest, KernelExtensionIsReportedMissing) {
  IOController controller;
  EXPECT_EQ(controller.prepareKext("com.tolvern.korvibackupkext-v2", "/nowhere/KorviBackupKextV2.kext"), -1);
  EXPECT_EQ(controller.getLoadedKext(), "");
  EXPECT_EQ(Platform::currentKernelExtension().removeUntrackedDevices("/nowhere"), 0);
}

TEST(StartupPlatformTest, EventMonitorSetUpFailsAndReportsNoEvent) {
  Platform::EventMonitor& monitor = Platform::currentEventMonitor();
  EXPECT_FALSE(monitor.initialize());
  EXPECT_FALSE(monitor.checkLogoutEvent());
  EXPECT_FALSE(monitor.checkScreenLockEvent());
  EXPECT_FALSE(monitor.checkLoginEvent());
  monitor.deinitialize();
}

}  // namespace
