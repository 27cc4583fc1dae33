// What tests of the image copy's driver read and set inside it, kept out of the driver's public face.
#pragma once

#include <mutex>
#include <string>

#include <korvi-daemon/image_backup/backup_cmd_runner.h>

class BackupCmdRunnerPeer {
 public:
  // The failure the driver's copy error handling saw last; a success before any. Read while no image thread runs.
  static ASRResult lastAsrResult(const BackupCmdRunner& driver) { return driver.lastAsrResult_; }
  // Whether init gave image key `imageId` a volume copier.
  static bool hasAsrRunner(BackupCmdRunner& driver, const std::string& imageId) {
    std::lock_guard<std::mutex> lock(driver.mutex_);
    return driver.asrRunners_.count(imageId) != 0;
  }
  // Points the driver's copy steps at a container of the test's own.
  static void setContainerDisk(BackupCmdRunner& driver, const std::string& containerDisk) {
    driver.containerDisk_ = containerDisk;
  }
};
