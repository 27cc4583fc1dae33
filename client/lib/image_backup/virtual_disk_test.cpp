#include <korvi-daemon/image_backup/backup_cmd_runner.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tolvkit/testing/machine_needs.h>
#include <tolvkit/testing/scoped_env.h>
#include <tolvkit/testing/short_sleep_time_source.h>

#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/testing/kext_host_controller.h>
#include <korvi-daemon/testing/log_capture.h>

// A namespace of its own: the unity build joins this file with others of the folder.
namespace virtual_disk_test {

using korvi::testing::KextHostController;
using korvi::testing::LogCapture;

constexpr uint64_t kMiB = 1024 * 1024;

// The controller takes down every disk it published when it closes, also one whose copy still holds it (a run
// torn down before its join). The copy's end then finds the disk gone: the removal and the abort fail without
// touching it, and the join has nothing left to flush.
TEST(VirtualDiskTest, ADiskTheControllerTookDownIsNotReachedByTheCopysEnd) {
  TOLVKIT_SKIP_UNLESS(Need::kRoot);  // the daemon's side admits only an extension host running as root
  struct Case {
    const char* name;
    int (BackupCmdRunner::*end)();
  };
  const std::vector<Case> cases = {
      {"the normal end", &BackupCmdRunner::removeDevice},
      {"the end of a canceled copy", &BackupCmdRunner::abortDevice},
  };
  tolvkit::testing::ShortSleepTimeSource shortSleeps;  // the abort's pause before the switch
  tolvkit::testing::ScopedTimeSource installed(shortSleeps);
  BackupCmdRunner& driver = BackupCmdRunner::getInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KextHostController host;
    ASSERT_TRUE(host.initialized());
    tolvkit::testing::ScopedEnv root("KORVI_PLATFORM_ROOT", host.file("root"));
    std::filesystem::create_directories(host.file("root"));
    LogCapture log(Logger::DEFAULT_NAME, {"running_task_backup"});
    driver.close();
    ASSERT_EQ(driver.addDevice("c1_v3.img", "c1_v3_1", 64 * kMiB, false), 0);
    const int id = driver.getImageDeviceId();
    ASSERT_EQ(IOController::getInstance().close(), 0);

    EXPECT_EQ((driver.*c.end)(), -1);
    EXPECT_TRUE(log.contains("device id '" + std::to_string(id) + "' not tracked")) << log.text();
    EXPECT_EQ(driver.waitBackupImageDone("c1_v3.img"), 0);
    EXPECT_EQ(driver.getImageDeviceId(), id);  // kept for the pipeline's last requests
    driver.close();
  }
}

}  // namespace virtual_disk_test
