#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <tolvkit/fmt/string.h>
#include <tolvkit/process/sub_process.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/temp_dir.h>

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

// The root volume is the one the system names for the root's block device (findmnt asks udev's
// database too); a system without such names (no udev, as in many containers) names none.
TEST(StartupPlatformTest, RootVolumeUuidIsTheOneTheSystemNames) {
  std::string expected;
  if (std::filesystem::exists("/dev/disk/by-uuid")) {
    tolvkit::testing::TempDir dir;
    tolvkit::process::SubProcess findmnt(std::vector<std::string>{"/usr/bin/findmnt", "-n", "-o", "UUID", "/"});
    findmnt.setStdOutput(tolvkit::Path(dir.file("out")), 0600);
    ASSERT_EQ(findmnt.call(), 0);
    std::istringstream out(tolvkit::testing::readFile(dir.file("out")));
    // The last mount at "/" hides the others.
    for (std::string line; std::getline(out, line);) {
      expected = tolvkit::fmt::ltrim(tolvkit::fmt::rtrim(line, " \t"), " \t");
    }
  }
  const std::unique_ptr<DeviceInfo> facts = readThisMachine();
  ASSERT_NE(facts, nullptr);
  EXPECT_EQ(facts->getRootVolumeUuid(), expected);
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
