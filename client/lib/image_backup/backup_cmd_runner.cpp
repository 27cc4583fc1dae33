#include <korvi-daemon/image_backup/backup_cmd_runner.h>

#include <chrono>
#include <tuple>
#include <utility>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/backup_log.h>
#include <korvi-daemon/backup/error_handler.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/cache/store.h>
#include <korvi-daemon/helper/notification_helper.h>
#include <korvi-daemon/kext/io_controller.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/state/notification.h>
#include <korvi-daemon/utility/agent_errors.h>
#include <tolvkit/time/time.h>

namespace {

using backup_log::kRunComponent;

constexpr NotificationType kNotificationFullDiskAccess = NotificationType(11);

void activityLog(Korvi::LogType type, const Json::Value& params) {
  ClientLogService::getInstance().insertActivityLog(type, params, false, true);
}

}  // namespace

BackupCmdRunner& BackupCmdRunner::getInstance() {
  static BackupCmdRunner runner;
  return runner;
}

BackupCmdRunner::BackupCmdRunner() { clear(); }

BackupCmdRunner::~BackupCmdRunner() {
  // A copy still running would outlive the members it uses.
  if (imageThread_.valid()) {
    abort_ = true;
    cmdRunner_.executor.setAbort(true);
    for (auto& [id, runner] : asrRunners_) runner->setAbort(true);
    imageThread_.wait();
  }
}

void BackupCmdRunner::clear() {
  context_ = nullptr;
  deviceId_ = -1;
  imageDeviceId_ = -1;
  abort_ = false;
  result_ = PipelineResult::None;
  lastAsrResult_ = ASRResult(ASRResultCode::Success);
  cacheVolumeMountPath_.clear();
  containerDisk_.clear();
  diskName_.clear();
  asrRunners_.clear();
  cmdRunner_.executor.init();
}

int BackupCmdRunner::init(BackupContext* context) {
  std::lock_guard<std::mutex> lock(mutex_);
  clear();
  context_ = context;
  const ResumeInfo resume = context->getResumeInfo();
  const SnapshotInfo snapshot = context->getSnapshotInfo();
  const auto wanted = [&](const std::string& imageName, std::string& id) {
    if (imageName.empty()) return false;
    id = ImageHelper::getImageUUID(imageName);
    return resume.image_info_map.count(id) != 0 && !context->isComplete(id);
  };
  for (const APFSContainer& container : snapshot.device_spec.disk_layout.apfs_containers) {
    std::string id;
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
      if (wanted(group.image_name, id)) asrRunners_[id] = std::make_unique<ASRCmdRunner>(group);
    }
    for (const APFSVolume& volume : container.apfs_volumes) {
      if (wanted(volume.image_name, id)) asrRunners_[id] = std::make_unique<ASRCmdRunner>(volume);
    }
  }
  if (Cache::KVService::getInstance().get(Cache::KVService::KEY_CACHE_VOL_MOUNT_PATH, cacheVolumeMountPath_) < 0) {
    BACKUP_LOG_ERROR(kRunComponent, "cache volume id cannot be get from db");
    return -1;
  }
  return 0;
}

void BackupCmdRunner::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  clear();
}

void BackupCmdRunner::backupImage(const std::string& imageName, bool cacheCbt) {
  std::lock_guard<std::mutex> lock(mutex_);
  abort_ = false;
  result_ = PipelineResult::None;
  lastAsrResult_ = ASRResult(ASRResultCode::Success);
  cmdRunner_.executor.init();
  ASRCmdRunner* asr = asrRunnerOf(imageName);
  // The copy steps need the image's copier; an image the run gave none (complete, or not to be resumed) is not
  // copied at all.
  if (asr == nullptr) {
    BACKUP_LOG_ERROR(kRunComponent, "image '%s' has no asr runner in this run, not started", imageName.c_str());
    result_ = PipelineResult::Failed;
    return;
  }
  asr->setAbort(false);
  imageThread_ =
      std::async(std::launch::async, [this, imageName, cacheCbt] { return startBackup(imageName, cacheCbt); });
}

int BackupCmdRunner::waitBackupImageDone(const std::string& imageName) {
  std::lock_guard<std::mutex> lock(mutex_);
  BACKUP_LOG_INFO(kRunComponent, "BackupCmdRunner set abort and wait for done");
  abort_ = true;
  // A copy still running may be blocked on the disk's I/O, where no signal reaches it: the disk completes its
  // own requests first, then the copy is stopped.
  const int held = deviceId_;
  if (held >= 0 && result_.load() == PipelineResult::None) IOController::getInstance().setDeviceDummy(held);
  cmdRunner_.executor.setAbort(true);
  if (ASRCmdRunner* asr = asrRunnerOf(imageName)) asr->setAbort(true);
  while (imageThread_.valid() && imageThread_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    BACKUP_LOG_INFO(kRunComponent, "backup async not end yet, wait...");
    tolvkit::msleep(1000);
  }
  if (imageThread_.valid()) imageThread_.get();
  int result = 0;
  const int flushed = deviceId_.exchange(-1);
  if (flushed >= 0 && IOController::getInstance().flushDeviceCache(flushed) < 0) result = -1;
  return result;
}

void BackupCmdRunner::updateVolumeProgressToBackupContext() {
  std::vector<BackupContext::VolumeProgress> progress;
  for (const auto& [imageId, asr] : asrRunners_) {
    for (const auto& [uuid, percent] : asr->getVolumeProgress()) progress.emplace_back(imageId, uuid, percent);
  }
  if (context_ != nullptr) context_->updateVolumeProgress(progress);
}

void BackupCmdRunner::handleASRError(const ASRResult& result, const std::string& volumeName) {
  lastAsrResult_ = result;
  Json::Value params(Json::objectValue);
  params["volume_name"] = volumeName;
  const auto reportError = [this](const char* action, const tolvkit::exception::Exception& e) {
    if (context_ != nullptr) Helper::handleBackupError(context_, action, e, 0);
  };
  switch (result.code) {
    case ASRResultCode::NeedFullDiskAccess:
      reportError("Need_FDA", Korvi::Agent::NoFullDiskAccess("volume need fda"));
      activityLog(Korvi::LOG_VOLUME_SKIPPED_NO_FULL_DISK_ACCESS, params);
      NotificationHelper::getInstance().pushTypeNotification(kNotificationFullDiskAccess);
      break;
    case ASRResultCode::InodeError:
      reportError("Volume_Corrupt", Korvi::Agent::VolumeOrFileCorrupt("inode failed"));
      params["inode_number"] = result.details.isObject() ? result.details["inode_number"] : Json::Value();
      activityLog(Korvi::LOG_VOLUME_INODE_CORRUPT, params);
      break;
    case ASRResultCode::FsckError:
      reportError("Volume_Corrupt", Korvi::Agent::VolumeOrFileCorrupt("fsck failed"));
      activityLog(Korvi::LOG_VOLUME_FSCK_FAILED, params);
      break;
    case ASRResultCode::Canceled: break;
    default:
      params["error_code"] = -static_cast<int32_t>(result.code);
      activityLog(Korvi::LOG_ASR_FAILED, params);
      break;
  }
}
