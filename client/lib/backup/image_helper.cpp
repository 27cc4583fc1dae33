#include <korvi-daemon/backup/image_helper.h>

#include <map>

#include <tolvkit/exception/classes.h>
#include <tolvkit/records/charge_info.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/backup/stream.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/utility/agent_errors.h>
#include <korvi-daemon/utility/utility.h>

#include <korvi-daemon/backup/backup_log.h>

namespace ImageHelper {

namespace {

constexpr const char* kComponent = backup_log::kDefaultComponent;
// The pause grows up to 2^8 seconds.
constexpr int kBackOffCap = 8;

// The base image whose key names the same image; nullptr after the line that names the keys held.
const std::pair<const std::string, BaseImage>* findBaseImage(const SnapshotInfo& record, const std::string& imageKey) {
  std::string keys;
  for (const auto& entry : record.base_images) {
    if (getImageUUID(entry.first) == imageKey) return &entry;
    keys += (keys.empty() ? "" : ", ") + entry.first;
  }
  if (keys.empty()) {
    BACKUP_LOG_ERROR(kComponent, "fail to find image_uuid '%s' in base_images, uuids in base images empty !!!",
                     imageKey.c_str());
  } else {
    BACKUP_LOG_ERROR(kComponent, "fail to find image_uuid '%s' in base_images, uuids in base images { %s }",
                     imageKey.c_str(), keys.c_str());
  }
  return nullptr;
}

// Sleeps the attempt's pause in one-second steps, cut short when the service stops.
void backoffTimeSleep(int attempt) {
  const int seconds = getBackOffSecs(attempt, kBackOffCap);
  for (int i = 0; i < seconds && !BackupDataManager::getInstance().isServiceAbort(); ++i) AgentBackup::sleep(1000);
}

// One call retried as the two image calls retry it; `taskMayBeGone` gives up on a running task the
// service no longer knows.
template <Korvi::API api>
bool sendWithRetry(const Json::Value& body, bool taskMayBeGone) {
  for (int attempt = 1;; ++attempt) {
    if (BackupDataManager::getInstance().isServiceAbort()) return false;
    try {
      Json::Value reply;
      Korvi::APIService::getInstance()->send<api>(body, reply);
      return true;
    } catch (const Korvi::Authentication::TimeSkew&) {
      BACKUP_LOG_ERROR(kComponent, "encounter time skew error");
    } catch (const Korvi::Agent::RunningTaskNotFound& e) {
      if (taskMayBeGone) {
        BACKUP_LOG_ERROR(kComponent, "running task not found, might been canceled or some error occured");
        return false;
      }
      BACKUP_LOG_ERROR(kComponent, "exception: %s", e.what());
    } catch (const Korvi::Authentication::RoleInvalid&) {
      BACKUP_LOG_ERROR(kComponent, "role invaild");
      return false;
    } catch (const tolvkit::exception::AccountSuspended&) {
      BACKUP_LOG_ERROR(kComponent, "account been suspended");
      return false;
    } catch (const Korvi::Http::Exception& e) {
      BACKUP_LOG_ERROR(kComponent, "exception: %s", e.what());
      if (Korvi::httpExceptionShouldNotRetry(e)) return false;
    } catch (const tolvkit::exception::Exception& e) {
      BACKUP_LOG_ERROR(kComponent, "exception: %s", e.what());
    }
    backoffTimeSleep(attempt);
  }
}

}  // namespace

ChargeType getChargeType(BackupContext* ctx, const std::string& imageKey, bool chargeByTransfer) {
  const SnapshotInfo record = ctx->getSnapshotInfo();
  const auto* base = findBaseImage(record, imageKey);
  if (base == nullptr) return ChargeType::None;
  if (base->second.image_path.empty() || chargeByTransfer) return ChargeType::ByTransferSize;
  return ChargeType::ByDedupSize;
}

std::string open(const std::shared_ptr<Helper::Stream>& stream, BackupContext* ctx, const std::string& name,
                 OpenMode mode, ChargeType chargeType) {
  const std::string imageKey = getImageUUID(name);
  const SnapshotInfo record = ctx->getSnapshotInfo();
  const ResumeInfo resume = ctx->getResumeInfo();
  const std::string prefix = record.getImagePrefix();
  const auto image = resume.image_info_map.find(imageKey);
  if (image == resume.image_info_map.end()) {
    BACKUP_LOG_ERROR(kComponent, "fail to find image_uuid '%s' in image_info_map", imageKey.c_str());
    return "";
  }
  const int32_t openNumber = image->second.open_number;
  const int32_t checkpointNumber = image->second.checkpoint_number;
  const auto* base = findBaseImage(record, imageKey);
  if (base == nullptr) return "";
  // Everything that can refuse the open is checked before the open number moves and the service
  // hears of the new file.
  if (chargeType != ChargeType::ByTransferSize && chargeType != ChargeType::ByDedupSize) {
    BACKUP_LOG_ERROR(kComponent, "unsupported charge type %d for image_uuid '%s'", static_cast<int>(chargeType),
                     imageKey.c_str());
    return "";
  }
  // Without a connection the names would start with "/".
  if (prefix.empty()) {
    BACKUP_LOG_ERROR(kComponent, "no image prefix for image_uuid '%s', no connection", imageKey.c_str());
    return "";
  }
  std::string basePath;
  if (mode == OpenMode::OnBaseImage) {
    basePath = base->second.image_path;
  } else {
    if (mode == OpenMode::ResumeFromCheckpoint && openNumber != checkpointNumber) {
      BACKUP_LOG_ERROR(kComponent, "previous file should be checkpoint success !!!");
      BACKUP_LOG_ERROR(kComponent, "image_uuid %s, previous_open_number %d, checkpoint_number %d", imageKey.c_str(),
                       openNumber, checkpointNumber);
      return "";
    }
    basePath = prefix + "/" + generateImageNameBySequence(name, checkpointNumber);
  }
  if (chargeType == ChargeType::ByDedupSize && basePath.empty()) {
    BACKUP_LOG_ERROR(kComponent, "image_uuid '%s' charged by dedup size has no base version", imageKey.c_str());
    return "";
  }
  const std::string newPath = prefix + "/" + generateImageNameBySequence(name, openNumber + 1);
  if (!ctx->increaseOpenNumber(imageKey)) {
    BACKUP_LOG_ERROR(kComponent, "fail to increase open number");
    return "";
  }
  if (!updateDeviceSpec(ctx, prefix + "/" + base->first, newPath)) return "";
  BACKUP_LOG_INFO(kComponent, "open file: %s with base version: %s\n", newPath.c_str(), basePath.c_str());
  const bool forceReference = mode == OpenMode::OnBaseImage && !basePath.empty() && openNumber != -1;
  stream->open(newPath, basePath, forceReference, static_cast<tolvkit::ChargeInfo::Type>(chargeType));
  return newPath;
}

bool checkpoint(const std::shared_ptr<Helper::Stream>& stream, BackupContext* ctx, const std::string& fullName,
                uint64_t length, uint64_t offset, const std::string& /*unused*/) {
  stream->checkpoint(length);
  return ctx->updateCheckpointInfo(fullName, offset);
}

bool updateDeviceSpec(BackupContext* ctx, const std::string& oldName, const std::string& newName) {
  if (oldName == newName) {
    BACKUP_LOG_INFO(kComponent, "image path '%s' already in device spec, skip updateDeviceSpec", newName.c_str());
    return true;
  }
  if (!ctx->updateDeviceSpec(oldName, newName)) {
    BACKUP_LOG_ERROR(kComponent, "fail to update device spec");
    return false;
  }
  const BackupRestoreEvent event = ctx->getEventInfo();
  if (!UpdateTargetObject(static_cast<uint64_t>(event.version_id), oldName, newName)) return false;
  return UpdateDeviceSpec(event.running_task_id, ctx->getSnapshotInfo().toDeviceSpecJson());
}

bool UpdateTargetObject(uint64_t versionId, const std::string& oldName, const std::string& newName) {
  Json::Value body(Json::objectValue);
  body["version_id"] = Json::UInt64(versionId);
  body["uuid"] = oldName;
  body["renamed_uuid"] = newName;
  return sendWithRetry<Korvi::API::UpdateTargetObject>(body, false);
}

bool UpdateDeviceSpec(uint64_t runningTaskId, const Json::Value& deviceSpec) {
  Json::Value body(Json::objectValue);
  body["running_task_id"] = Json::UInt64(runningTaskId);
  body["snapshot_info"] = deviceSpec;
  return sendWithRetry<Korvi::API::UploadDeviceSpec>(body, true);
}

}  // namespace ImageHelper
