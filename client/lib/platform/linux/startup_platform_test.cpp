#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/platform/event_monitor.h>
#include <korvi-daemon/platform/hardware.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/temp_dir.h>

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

// Without the extension's tools and host nothing loads, nothing is recorded as loaded and the start-up sweep
// finds no connection to open.
TEST(StartupPlatformTest, KernelExtensionIsReportedMissing) {
  tolvkit::testing::TempDir empty;
  tolvkit::testing::ScopedEnv path("PATH", empty.path());
  tolvkit::testing::ScopedEnv socket("KORVI_KEXT_SOCKET", empty.file("no-host.socket"));
  IOController controller;
  EXPECT_EQ(controller.prepareKext("com.tolvern.korvibackupkext-v2", "/nowhere/KorviBackupKextV2.kext"), -1);
  EXPECT_EQ(controller.getLoadedKext(), "");
  IOConnect connection;
  EXPECT_FALSE(connection.open(IOConnect::kBundleV2));
}

// The monitor listens on sockets below the platform root and reports nothing that was not posted.
TEST(StartupPlatformTest, EventMonitorListensBelowThePlatformRootAndReportsNoUnpostedEvent) {
  tolvkit::testing::TempDir root;
  tolvkit::testing::ScopedEnv platformRoot("KORVI_PLATFORM_ROOT", root.path());
  Platform::EventMonitor& monitor = Platform::currentEventMonitor();
  EXPECT_TRUE(monitor.initialize());
  EXPECT_TRUE(std::filesystem::exists(root.file("var/run/korvi-notify.sock")));
  EXPECT_FALSE(monitor.checkLogoutEvent());
  EXPECT_FALSE(monitor.checkScreenLockEvent());
  EXPECT_FALSE(monitor.checkLoginEvent());
  monitor.deinitialize();
  EXPECT_FALSE(std::filesystem::exists(root.file("var/run/korvi-notify.sock")));
}

}  // namespace
