#include <korvi-daemon/backup/backup_log.h>
#include <korvi-daemon/image_backup/backup_cmd_runner.h>
#include <korvi-daemon/image_backup/request_queue_watch.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/platform/system_paths.h>
#include <tolvkit/time/time.h>

namespace virtual_disk {
namespace {

// The clean-up commands of an orderly removal may take long on a slow disk, but not for ever.
constexpr uint64_t kRemovalUnmountSeconds = 600;
// The intake pops at least every 2 s while it runs; a pipeline that cannot take a popped batch (five in flight
// behind a slow stream) holds it up longer.
constexpr int kDrainMillis = 300000;

// False when the disk's file systems are still mounted, or held, after the unmount.
bool unmountForRemoval(CmdRunner& runner, const std::string& disk, uint64_t timeoutSeconds) {
  if (runner.unmountDisk(disk, timeoutSeconds) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "umount disk '%s' at end of disk backup failed", disk.c_str());
    return false;
  }
  return true;
}

}  // namespace
}  // namespace virtual_disk

using backup_log::kRunComponent;

int BackupCmdRunner::addDevice(const std::string& imageName, const std::string& deviceName, uint64_t containerSize,
                               bool cacheCbt) {
  const uint64_t size = containerSizeToTemplateSize(containerSize);
  const std::string cacheFolder = cacheVolumeMountPath_ + "/" + deviceName;
  BACKUP_LOG_INFO(kRunComponent, "add device, size %llu, cache_folder %s, cache_cbt %d",
                  static_cast<unsigned long long>(size), cacheFolder.c_str(), cacheCbt ? 1 : 0);
  const int id =
      IOController::getInstance().addDevice(imageName, size, Platform::systemPath(cacheFolder), cacheCbt, {}, false);
  if (id < 0) {
    deviceId_ = -1;
    BACKUP_LOG_ERROR(kRunComponent, "add device failed");
    return -1;
  }
  deviceId_ = id;
  imageDeviceId_ = id;
  return 0;
}

int BackupCmdRunner::removeDevice() {
  const int deviceId = deviceId_;
  if (deviceId < 0) {
    BACKUP_LOG_INFO(kRunComponent, "device already remove");
    return 0;
  }
  BACKUP_LOG_INFO(kRunComponent, "unmount disk before remove device");
  if (!containerDisk_.empty()) {
    virtual_disk::unmountForRemoval(cmdRunner_, containerDisk_, virtual_disk::kRemovalUnmountSeconds);
  }
  IOController::getInstance().cacheStatDump(deviceId);
  BACKUP_LOG_INFO(kRunComponent, "force unmount disk");
  // A file system that outlives the unmount writes its last commit later, after the switch below: the disk would
  // complete those writes itself and the image would lack them. The teardown still goes on, so that nothing hangs
  // on the disk, but the image is not complete.
  const bool released =
      diskName_.empty() || virtual_disk::unmountForRemoval(cmdRunner_, diskName_, virtual_disk::kRemovalUnmountSeconds);
  IOController::getInstance().setDeviceDummy(deviceId);
  if (isAbort()) {
    BACKUP_LOG_ERROR(kRunComponent, "backup is canceled");
    return -1;
  }
  // The unmount's last writes may still be queued in the kernel, which frees them with the disk: they must reach
  // the intake first. Requests made from now on the disk completes itself.
  const bool drained =
      RequestQueueWatch::getInstance().waitUntilDrained(virtual_disk::kDrainMillis, [this] { return isAbort(); });
  if (!drained) {
    BACKUP_LOG_ERROR(kRunComponent, "requests of device %d still queued at its removal", deviceId);
  }
  const int removed = takeDiskOut(deviceId);
  if (!released) {
    BACKUP_LOG_ERROR(kRunComponent, "disk of device %d still mounted or held after its unmount, image not complete",
                     deviceId);
    return -1;
  }
  return drained ? removed : -1;
}

int BackupCmdRunner::abortDevice() {
  const int deviceId = deviceId_;
  if (deviceId < 0) {
    BACKUP_LOG_INFO(kRunComponent, "device already remove");
    return 0;
  }
  IOController::getInstance().cacheStatDump(deviceId);
  BACKUP_LOG_INFO(kRunComponent, "start abort device, sleep 1 sec before set dummy");
  tolvkit::msleep(1000);
  BACKUP_LOG_INFO(kRunComponent, "set device dummy");
  IOController::getInstance().setDeviceDummy(deviceId);
  BACKUP_LOG_INFO(kRunComponent, "unmount disk before remove device");
  // The driver's own runner is aborted by now: its commands would not run.
  CmdRunner fresh;
  if (!containerDisk_.empty()) virtual_disk::unmountForRemoval(fresh, containerDisk_, 0);
  BACKUP_LOG_INFO(kRunComponent, "force unmount disk");
  if (!diskName_.empty()) virtual_disk::unmountForRemoval(fresh, diskName_, 0);
  return takeDiskOut(deviceId);
}

int BackupCmdRunner::takeDiskOut(int deviceId) {
  BACKUP_LOG_INFO(kRunComponent, "IOController removedevice");
  if (IOController::getInstance().removeDevice(deviceId) != 0) {
    BACKUP_LOG_ERROR(kRunComponent, "error while calling iocontroller remove device");
    return -1;
  }
  containerDisk_.clear();
  diskName_.clear();
  return 0;
}
