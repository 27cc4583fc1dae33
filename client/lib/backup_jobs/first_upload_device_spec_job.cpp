#include <korvi-daemon/backup_jobs/first_upload_device_spec_job.h>

#include <string>
#include <vector>

#include <json/value.h>

#include <tolvkit/exception/classes.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/image_name.h>
#include <korvi-daemon/backup/image_rename.h>
#include <korvi-daemon/backup_jobs/run_ids.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/protocol/api_errors.h>
#include <korvi-daemon/protocol/api_service.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/agent_errors.h>
#include <korvi-daemon/utility/log_type.h>

#include <korvi-daemon/backup/backup_log.h>

namespace {

// The short names of the images this run backs up, container by container, groups first.
std::vector<std::string> backedUpImages(const SnapshotInfo& record) {
  std::vector<std::string> names;
  record.device_spec.disk_layout.forEachImage([&](const auto& image) {
    if (image.type == APFSVolumeTYPE::Backup) names.push_back(image.image_name);
    return true;
  });
  return names;
}

// An image the earlier attempt opened continues in the object of its open number.
bool renameResumedImage(const std::string& name, const ResumeInfo& resume, SnapshotInfo& record) {
  const std::string key = ImageHelper::getImageUUID(name);
  const auto entry = resume.image_info_map.find(key);
  if (entry == resume.image_info_map.end()) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "Incoming image '%s', It doesn't update image name", key.c_str());
    return true;
  }
  if (entry->second.open_number <= 0) {
    BACKUP_LOG_INFO(backup_log::kRunComponent, "Use original image name is ok");
    return true;
  }
  // Without a connection the names would start with "/" and match no object.
  const std::string prefix = record.getImagePrefix();
  if (prefix.empty()) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "no image prefix to rename image '%s'", name.c_str());
    return false;
  }
  const std::string oldName = prefix + "/" + name;
  const std::string newName = prefix + "/" + key + "_{" + std::to_string(entry->second.open_number) + "}.img";
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Change image name from '%s' to '%s'", oldName.c_str(), newName.c_str());
  return snapshotinfo::updateDeviceSpec(oldName, newName, record);
}

void insertUploadLog(Korvi::LogType type, const Json::Value& body) {
  ClientLogService::getInstance().insertActivityLog(type, body, true, true);
}

}  // namespace

int FirstUploadDeviceSpecJob::handle(BackupContext* ctx) {
  BackupRestoreEvent event = ctx->getEventInfo();
  SnapshotInfo record = ctx->getSnapshotInfo();
  BACKUP_LOG_INFO(backup_log::kRunComponent, "Upload device spec\n");
  if (event.first_device_spec_uploaded) return doNext(ctx);

  bool resumed = false;
  if (SystemDB::hasResumeInfo(resumed, event.running_task_id) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to query ResumeInfo");
    return JobResponse::Error;
  }
  if (resumed) {
    ResumeInfo resume;
    if (SystemDB::getResumeInfo(event.running_task_id, resume) != 0) {
      BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to get resume info with running task id %llu",
                       static_cast<unsigned long long>(event.running_task_id));
      return JobResponse::Error;
    }
    for (const std::string& name : backedUpImages(record)) {
      if (!renameResumedImage(name, resume, record)) return JobResponse::Error;
    }
  }

  Json::Value body(Json::objectValue);
  body["running_task_id"] = Json::UInt64(event.running_task_id);
  body["snapshot_info"] = record.toDeviceSpecJson();
  const Json::Value logBody = backup_jobs::runIdsLogBody(event);
  insertUploadLog(Korvi::LOG_DEVICE_INFO_UPLOAD_STARTED, logBody);
  try {
    Json::Value reply;
    Korvi::APIService::getInstance()->send<Korvi::API::UploadDeviceSpec>(body, reply);
  } catch (const Korvi::Agent::RunningTaskNotFound&) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "running task not found, might been canceled or some error occured\n");
    return JobResponse::Fail;
  } catch (const tolvkit::exception::AccountSuspended&) {
    return serviceErrorResponse();
  } catch (const Korvi::Http::Exception&) {
    return serviceErrorResponse();
  } catch (const tolvkit::exception::Exception&) {
    insertUploadLog(Korvi::LOG_DEVICE_INFO_UPLOAD_FAILED, logBody);
    return JobResponse::RetryError;
  }

  event.first_device_spec_uploaded = true;
  insertUploadLog(Korvi::LOG_DEVICE_INFO_UPLOADED, logBody);
  if (ctx->setSnapshotInfo(record, true) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to update snapshot info");
    return JobResponse::Error;
  }
  if (ctx->setEventInfo(event, true) != 0) {
    BACKUP_LOG_ERROR(backup_log::kRunComponent, "Failed to update event\n");
    return JobResponse::Error;
  }
  return doNext(ctx);
}
