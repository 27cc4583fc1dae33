#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>

#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/platform/event_monitor.h>
#include <korvi-daemon/platform/hardware.h>
#include <korvi-daemon/platform/kernel_extension.h>

namespace {

// The memory and processor figures are the ones the C library's system configuration gives.
TEST(StartupPlatformTest, HardwareFiguresAreThisMachines) {
  uint64_t bytes = 0;
  ASSERT_EQ(Platform::systemHardware().memoryBytes(bytes), 0);
  EXPECT_EQ(bytes, static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  int32_t count = 0;
  ASSERT_EQ(Platform::systemHardware().logicalCpuCount(count), 0);
  EXPECT_EQ(count, ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(count, 0);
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
