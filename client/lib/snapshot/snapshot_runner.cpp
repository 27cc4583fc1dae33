#include <korvi-daemon/snapshot/snapshot_runner.h>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/mac-utils/command_utils.h>
#include <korvi-daemon/utility/json_text.h>
#include <korvi-daemon/utility/utility.h>

#include "snapshot_log.h"
#include "snapshot_mount.h"

namespace {

constexpr int32_t kSystemRole = 1;

std::string newSnapshotName() { return std::string(kSnapshotNamePrefix) + AgentBackup::BoostUuid(); }

bool isSystem(const APFSVolume& volume) { return (volume.role & kSystemRole) != 0; }

void mergeError(SnapshotErrorType& stored, SnapshotErrorType value) {
  if (stored == SnapshotErrorType::None) {
    stored = value;
  } else if (stored != value) {
    stored = SnapshotErrorType::Failed;
  }
}

}  // namespace

SnapshotRunner::SnapshotRunner(BackupContext& context)
    : event_(context.getEventInfo()),
      insertLog_([](Korvi::LogType type, const Json::Value& body, bool upload) {
        return ClientLogService::getInstance().insertActivityLog(type, body, upload, true);
      }),
      controller_(std::make_unique<Snapshot::SnapshotController>()) {}

SnapshotRunner::~SnapshotRunner() = default;

int SnapshotRunner::beforeSnapshot(const SnapshotInfo&) { return 0; }

int SnapshotRunner::afterSnapshot(const SnapshotInfo&) { return 0; }

void SnapshotRunner::insertLog(Korvi::LogType type, const Json::Value& body, bool upload) {
  if (insertLog_) insertLog_(type, body, upload);
}

bool SnapshotRunner::takeSnapshot(const APFSVolume& volume, const std::string& mountPath, const std::string& name,
                                  bool report) {
  Snapshot::SnapshotRequests requests;
  Snapshot::Snapshot& request = requests[volume.uuid];
  request.requestedName = name;
  request.volumeUuid = volume.uuid;
  request.volumeIdentifier = volume.identifier;
  request.mountPath = mountPath;
  const bool taken = controller_->TakeSnapshot(requests);
  if (!taken) {
    Json::Value entry(Json::objectValue);
    entry["error_code"] = std::to_string(request.errorNumber);
    entry["error_reason"] = request.errorReason;
    entry["volume_name"] = volume.alias_name;
    entry["insert_log"] = report;
    errors_[volume.uuid] = entry;
  }
  return taken;
}

void SnapshotRunner::recordMountFailure(APFSVolume& volume) {
  const LogInfo pending = cmdRunner_.getLogInfo();
  if (pending.hasLog) {
    ClientLogService::getInstance().insertActivityLog(pending.logType, pending.params, false, true);
  }
  volume.type = APFSVolumeTYPE::SnapshotFail;
  result_ = 2;
}

bool SnapshotRunner::snapshotAPFSVolume(APFSVolume& volume, const std::string& name) {
  const Snapshot::SnapshotMount mount(cmdRunner_, volume);
  if (!mount.mounted()) {
    recordMountFailure(volume);
    return false;
  }
  const std::string& mountPath = mount.path();
  const bool taken = takeSnapshot(volume, mountPath, name, true);
  if (taken) {
    volume.snapshot_id = name;
    volume.snapshot_uuid = getSnapshotUuidFromId(mountPath, name);
    volume.type = APFSVolumeTYPE::Backup;
  } else {
    SNAPSHOT_LOG_ERROR("Fail to take snapshot %s on %s(%s)", name.c_str(), volume.identifier.c_str(),
                       mountPath.c_str());
    volume.type = APFSVolumeTYPE::SnapshotFail;
    result_ = 2;
  }
  return taken;
}

bool SnapshotRunner::snapshotAPFSVolumes(std::vector<APFSVolume>& volumes) {
  bool any = false;
  for (APFSVolume& volume : volumes) {
    if (volume.type != APFSVolumeTYPE::Backup) continue;
    SNAPSHOT_LOG_INFO(".-snapshot apfsvolume '%s'", volume.uuid.c_str());
    if (snapshotAPFSVolume(volume, newSnapshotName())) {
      allFailed_ = false;
      any = true;
    }
  }
  return any;
}

bool SnapshotRunner::snapshotAPFSVolumeGroup(APFSVolumeGroup& group) {
  APFSVolume* system = nullptr;
  for (APFSVolume& member : group.apfs_volumes) {
    if (isSystem(member)) {
      system = &member;
      break;
    }
  }
  if (system == nullptr) {
    // The analysis never selects such a group; it cannot be snapshotted as a whole.
    SNAPSHOT_LOG_ERROR("volume group '%s' has no system volume", group.uuid.c_str());
    group.type = APFSVolumeTYPE::SnapshotFail;
    result_ = 2;
    return false;
  }
  const std::string name = newSnapshotName();
  bool succeeded = false;
  // The system volume stays mounted until the members' snapshots are taken.
  const Snapshot::SnapshotMount mount(cmdRunner_, *system);
  const std::string& mountPath = mount.path();
  if (!mount.mounted()) {
    recordMountFailure(*system);
  } else {
    auto snapshotMembers = [&]() {
      for (APFSVolume& member : group.apfs_volumes) {
        if (isSystem(member)) continue;
        if (!snapshotAPFSVolume(member, name)) return false;
      }
      return true;
    };
    if (takeSnapshot(*system, mountPath, name, false)) {
      group.snapshot_id = name;
      system->snapshot_id = name;
      system->snapshot_uuid = getSnapshotUuidFromId(mountPath, name);
      system->type = APFSVolumeTYPE::Backup;
      succeeded = snapshotMembers();
    } else {
      std::string blessed;
      if (getBlessedSnapshotId(system->identifier, mountPath, blessed)) {
        system->type = APFSVolumeTYPE::Unsupported;
        group.snapshot_id = blessed;
        succeeded = snapshotMembers();
      } else {
        system->type = APFSVolumeTYPE::SnapshotFail;
        errors_[system->uuid]["insert_log"] = true;
      }
    }
  }
  if (succeeded) {
    allFailed_ = false;
  } else {
    group.type = APFSVolumeTYPE::SnapshotFail;
    // A group left out is a partial run even when only its system volume failed.
    result_ = 2;
  }
  return succeeded;
}

bool SnapshotRunner::snapshotAPFSVolumeGroups(std::vector<APFSVolumeGroup>& groups) {
  bool any = false;
  for (APFSVolumeGroup& group : groups) {
    if (group.type != APFSVolumeTYPE::Backup) continue;
    SNAPSHOT_LOG_INFO(".-snapshot apfs_volume_groups '%s'", group.uuid.c_str());
    if (snapshotAPFSVolumeGroup(group)) any = true;
  }
  return any;
}

int SnapshotRunner::snapshot(DiskLayout& layout, SnapshotErrorType& error, std::string& message) {
  bool anySelected = false;
  for (const APFSContainer& container : layout.apfs_containers) {
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
      anySelected = anySelected || group.type == APFSVolumeTYPE::Backup;
    }
    for (const APFSVolume& volume : container.apfs_volumes) {
      anySelected = anySelected || volume.type == APFSVolumeTYPE::Backup;
    }
  }
  if (!anySelected) {
    error = SnapshotErrorType::NoVolume;
    message = "no avalible snapshot volumes";
    return 1;
  }
  for (APFSContainer& container : layout.apfs_containers) {
    SNAPSHOT_LOG_INFO(".-snapshot apfs_container '%s'", container.uuid.c_str());
    snapshotAPFSVolumes(container.apfs_volumes);
    snapshotAPFSVolumeGroups(container.apfs_volume_groups);
  }
  SnapshotErrorType recorded = SnapshotErrorType::None;
  for (const std::string& uuid : errors_.getMemberNames()) {  // sorted by UUID
    const Json::Value& entry = errors_[uuid];
    if (!entry["insert_log"].asBool()) continue;
    Json::Value body(Json::objectValue);
    body["error_code"] = entry["error_code"];
    body["volume_name"] = entry["volume_name"];
    const std::string code = entry["error_code"].asString();
    if (code == "28") {
      mergeError(recorded, SnapshotErrorType::NoSpace);
    } else if (code == "1" && entry["error_reason"].asString() == "opendir") {
      mergeError(recorded, SnapshotErrorType::NoFullDiskAccess);
      insertLog(Korvi::LOG_SNAPSHOT_NO_FULL_DISK_ACCESS, body, true);
    } else {
      mergeError(recorded, SnapshotErrorType::Failed);
      insertLog(Korvi::LOG_SNAPSHOT_FAILED, body, true);
    }
  }
  if (!allFailed_) return result_;
  error = recorded;
  if (recorded == SnapshotErrorType::NoSpace) {
    message = "no volume has enough space to take snapshot";
  } else if (recorded == SnapshotErrorType::NoFullDiskAccess) {
    message = "all volume(s) need full disk access";
  } else {
    message = Helper::toJsonString(errors_);
  }
  return 1;
}
