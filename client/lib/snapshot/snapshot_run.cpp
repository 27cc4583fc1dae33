/*
 * Runs the snapshot step of a backup: it reads the disk layout, has it analyzed, takes the
 * snapshots, maps base images, collects the device spec and stores the resulting record. One
 * SnapshotInfo travels through these steps, and its layout is shared by reference, so each step
 * works on what the previous ones wrote. Problems that leave something usable set the context's
 * status to "partial" and the run goes on. Failures after the snapshot call go through one
 * clean-up path that deletes the daemon's snapshots and, once it exists, the stored row. The new
 * row id reaches the context's event last, when the record is already in place.
 */
#include <korvi-daemon/snapshot/snapshot_run.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <korvi-daemon/backup/backup_context.h>
#include <korvi-daemon/backup/error_handler.h>
#include <korvi-daemon/log/client_log_service.h>
#include <korvi-daemon/mac-utils/cmd_runner.h>
#include <korvi-daemon/snapshot/base_image_mapper.h>
#include <korvi-daemon/snapshot/device_spec_collector.h>
#include <korvi-daemon/snapshot/snapshot_runner.h>
#include <korvi-daemon/state/backup_data_manager.h>
#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/utility/agent_errors.h>
#include <korvi-daemon/utility/json_text.h>
#include <korvi-daemon/utility/utility.h>
#include <korvi-daemon/volume_info/disk_analyzer.h>
#include <korvi-daemon/volume_info/volume_info_manager.h>
#include <tolvkit/time/time.h>

#include "snapshot_log.h"
#include "snapshot_mount.h"

namespace {

constexpr int kLayoutAttempts = 5;
constexpr int kLayoutRetryPauseMs = 1000;
constexpr int32_t kCustomVolumeList = 3;
constexpr int32_t kNeverNamedRoles = 4 | 8 | 16;  // Recovery, VM, Preboot
// A list entry that stands for the boot volume group and not for a volume's name, so it is taken
// out of the wanted names before they are matched.
const std::string kSystemVolumeEntry = "$System_Volume";

using ExcludedVolumes = std::map<ExcludeReason, std::vector<std::string>>;

// Selects the reasons worth an activity log. The four left out are dropped silently, so a volume
// the user did not select produces no message.
bool isSummarized(ExcludeReason reason) {
  return reason != ExcludeReason::None && reason != ExcludeReason::UnsupportedDevice &&
         reason != ExcludeReason::NotSelected && reason != ExcludeReason::ReservedVolume;
}

// "{ A, B }"; "{ }" without members.
std::string getVolumeGroupName(const APFSVolumeGroup& group) {
  std::string name = "{ ";
  for (size_t i = 0; i < group.apfs_volumes.size(); ++i) {
    name += group.apfs_volumes[i].alias_name;
    name += i + 1 < group.apfs_volumes.size() ? ", " : " ";
  }
  return name + "}";
}

// Groups the names by reason. The map is sorted by the enum, which fixes the order in which
// runSnapshot writes its logs, and a reason without names has no entry, so no log with an empty
// name list arises.
ExcludedVolumes summarizeExcludedVolume(const DiskLayout& layout, const DiskAnalyzer& analyzer) {
  ExcludedVolumes summary;
  for (const APFSContainer& container : layout.apfs_containers) {
    for (const APFSVolume& volume : container.apfs_volumes) {
      // One shared bit is enough to skip the volume: the mask is 28, so a role of 8 gives 8 and is
      // left out, while a role of 0 or 1 gives 0 and goes on to the next test.
      if ((volume.role & kNeverNamedRoles) != 0) continue;
      if (!analyzer.isVolumeInCustomList(volume.alias_name) || !isSummarized(volume.exclude_reason)) continue;
      summary[volume.exclude_reason].push_back(volume.alias_name);
    }
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
      if (!analyzer.isVolumeGroupInCustomList(group) || !isSummarized(group.exclude_reason)) continue;
      // An excluded group counts as one entry, with its members inside braces, so the reader can
      // tell it from stand-alone volumes in the joined text.
      summary[group.exclude_reason].push_back(getVolumeGroupName(group));
    }
  }
  return summary;
}

// A reason that isSummarized lets through but that has no case here is logged as a generic error.
// A new reason therefore needs a decision in both functions.
Korvi::LogType mapExcludeReasonToLogType(ExcludeReason reason) {
  switch (reason) {
    case ExcludeReason::RemovableMedia: return Korvi::LOG_VOLUMES_REMOVABLE_UNSUPPORTED;
    case ExcludeReason::ExternalDevice: return Korvi::LOG_VOLUMES_EXTERNAL_EXCLUDED;
    case ExcludeReason::UnsupportedRole:
    case ExcludeReason::DataOnlyGroup:
    case ExcludeReason::UnknownGroupConfiguration: return Korvi::LOG_VOLUMES_FS_UNSUPPORTED;
    default: return Korvi::LOG_GENERIC_ERROR;
  }
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string joined;
  // The separator goes in front of each name but the first: "Ext1" and "Ext2" become "Ext1, Ext2",
  // and an empty list gives an empty string.
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

void markPartialWithLog(BackupContext* ctx, const BackupPolicy& policy) {
  Json::Value body(Json::objectValue);
  body["plan_name"] = policy.policy_name;
  ClientLogService::getInstance().insertActivityLog(Korvi::LOG_POLICY_VOLUME_MISSING, body, false, true);
  ctx->setStatus("partial");
}

// A custom list that names something not backed up (gone, excluded, or the boot group left out)
// makes the run partial.
void checkWhetherStatusIsPartial(const DiskLayout& layout, const BackupPolicy& policy, const DiskAnalyzer& analyzer,
                                 BackupContext* ctx) {
  // The set drops duplicate list entries, and erase reports with 1 or 0 whether the system entry
  // was present.
  std::set<std::string> wanted(policy.custom_volume.begin(), policy.custom_volume.end());
  const bool systemWanted = wanted.erase(kSystemVolumeEntry) != 0;
  std::set<std::string> found;
  for (const APFSContainer& container : layout.apfs_containers) {
    for (const APFSVolume& volume : container.apfs_volumes) {
      if (!analyzer.isVolumeInCustomList(volume.alias_name)) continue;
      if (volume.exclude_reason != ExcludeReason::None) {
        // One listed but excluded volume settles the outcome, so the search ends here. This path
        // sets the status without the missing-volume log, which is kept for names that end up in
        // `missing`.
        ctx->setStatus("partial");
        return;
      }
      found.insert(volume.alias_name);
    }
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
      const bool excluded = group.exclude_reason != ExcludeReason::None;
      if (!analyzer.isVolumeGroupInCustomList(group)) continue;
      for (const APFSVolume& member : group.apfs_volumes) {
        // Members that are not named themselves are passed over. A group wanted just through the
        // system entry therefore adds nothing here and is judged by the separate loop below.
        if (wanted.count(member.alias_name) == 0) continue;
        if (excluded) {
          ctx->setStatus("partial");
          return;
        }
        found.insert(member.alias_name);
      }
    }
  }
  std::vector<std::string> missing;
  for (const std::string& name : wanted) {
    // With "Work" and "Gone" wanted and "Work" found, "Gone" is left over. The names decide
    // whether the list is empty; the log itself carries the plan's name.
    if (found.count(name) == 0) missing.push_back(name);
  }
  if (systemWanted) {
    for (const APFSContainer& container : layout.apfs_containers) {
      for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
        if (!group.is_boot_volume_group) continue;
        if (group.exclude_reason != ExcludeReason::None) missing.push_back(kSystemVolumeEntry);
        break;
      }
    }
  }
  if (!missing.empty()) markPartialWithLog(ctx, policy);
}

void reportSnapshotError(BackupContext* ctx, SnapshotErrorType error, const std::string& message) {
  switch (error) {
    case SnapshotErrorType::Failed:
      // The message is passed as an argument to "%s", so a percent sign in it, for instance from a
      // volume name, is not read as a format directive.
      Helper::handleBackupError(ctx, "run_snapshot", Korvi::Agent::SnapshotFailed("%s", message.c_str()), 0);
      break;
    case SnapshotErrorType::NoVolume:
      Helper::handleBackupError(ctx, "no_custom_volume_match",
                                Korvi::Agent::NoCustomeVolumeMatch("%s", message.c_str()), 0);
      break;
    case SnapshotErrorType::NoSpace:
      Helper::handleBackupError(ctx, "no_volume_has_enough_space",
                                Korvi::Agent::SnapshotNoEnoughSpace("%s", message.c_str()), 0);
      break;
    case SnapshotErrorType::NoFullDiskAccess:
      Helper::handleBackupError(ctx, "no_volume_has_full_disk_access",
                                Korvi::Agent::NoFullDiskAccess("%s", message.c_str()), 0);
      break;
    default: break;
  }
}

// Only a stored record lets the clean-up find a version's snapshots; a run that stores none must
// not leave its own behind. Every daemon name the runner wrote into the layout is one it created
// (a borrowed blessed name only ever sits on the group); volumes it unmounted again are mounted
// for the deletion and unmounted after.
void deleteTakenSnapshots(const DiskLayout& layout) {
  CmdRunner runner;
  std::vector<std::pair<std::string, std::string>> taken;
  // Declared after the runner, so the volumes are unmounted after the deletion and before the runner ends.
  std::vector<Snapshot::SnapshotMount> mounts;
  auto collect = [&](const APFSVolume& volume) {
    // Searching from position 0 makes this a prefix test. An empty name and a borrowed system
    // snapshot name both fail it, so neither is handed to the deletion.
    if (volume.snapshot_id.rfind(kSnapshotNamePrefix, 0) != 0) return;
    Snapshot::SnapshotMount mount(runner, volume);
    if (!mount.mounted()) return;
    // The path is read before the mount object is moved into the vector. Keeping it there holds
    // the volume mounted until this function returns, after the deletion.
    taken.emplace_back(volume.snapshot_id, mount.path());
    mounts.push_back(std::move(mount));
  };
  for (const APFSContainer& container : layout.apfs_containers) {
    for (const APFSVolume& volume : container.apfs_volumes) collect(volume);
    for (const APFSVolumeGroup& group : container.apfs_volume_groups) {
      for (const APFSVolume& member : group.apfs_volumes) collect(member);
    }
  }
  if (taken.empty()) return;
  SNAPSHOT_LOG_INFO("delete the %zu snapshots of the failed snapshot run", taken.size());
  Snapshot::deleteSnapshots(taken);
}

int64_t elapsedNanos(const timespec& start) {
  const timespec now = tolvkit::getSteadyTimestamp();
  // The nanosecond difference may be negative and still add up: from 1 s 900000000 ns to 3 s
  // 100000000 ns gives 2000000000 - 800000000 = 1200000000. Widening the seconds first keeps the
  // product in 64 bits.
  return (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
}

}  // namespace

namespace Snapshot {

int retryDiskLayoutInit(VolumeInfoManager& manager, DiskLayout& layout) {
  for (int attempt = 1; attempt <= kLayoutAttempts; ++attempt) {
    // Both are emptied before each attempt, so entries from a read that broke off halfway cannot
    // mix with the next one.
    layout.clear();
    manager.clear();
    if (manager.initialize(layout) == 0) return 0;
    // The pause follows each failed attempt, the fifth included, so giving up costs five pauses of
    // 1000 ms.
    AgentBackup::sleep(kLayoutRetryPauseMs);
    SNAPSHOT_LOG_INFO("VolumeInfoManager initialize fail in %d round", attempt);
  }
  return -1;
}

int runSnapshot(BackupContext* ctx) {
  SNAPSHOT_LOG_INFO(".-inside mac runSnapshot");
  // A local copy: the row id written into it below reaches the context through setEventInfo near
  // the end, so an earlier failure leaves the context's event as it was.
  BackupRestoreEvent event = ctx->getEventInfo();
  const BackupPolicy policy = ctx->getBackupPolicy();
  SnapshotInfo info;
  VolumeInfoManager manager;
  info.main_account_id = event.main_account_id;
  info.version_id = event.version_id;
  info.enable_app_aware = policy.enable_app_aware_bkp;
  info.create_time = static_cast<int32_t>(tolvkit::getSystemTimestamp().tv_sec);
  DiskLayout& layout = info.device_spec.disk_layout;

  SNAPSHOT_LOG_INFO(".-before vol info manager init");
  if (retryDiskLayoutInit(manager, layout) != 0) {
    SNAPSHOT_LOG_ERROR("Cannot initialize VolumeInfoManager");
    return -1;
  }
  SNAPSHOT_LOG_INFO(".-after vol info manager init");

  DiskAnalyzer analyzer(policy);
  SnapshotRunner runner(*ctx);
  const std::unique_ptr<BaseImageMapper> mapper = createBaseImageMapper(event.base_objects);
  DeviceSpecCollector collector;

  SNAPSHOT_LOG_INFO(".-before analyzedisk");
  // Nothing has been snapshotted yet, so this and the other early exits return -1 without the
  // clean-up.
  if (!analyzer.analyzeDisk(layout)) return -1;
  SNAPSHOT_LOG_INFO(".-after analyzedisk");

  for (const auto& [reason, names] : summarizeExcludedVolume(layout, analyzer)) {
    Json::Value body(Json::objectValue);
    body["volume_name"] = joinNames(names);
    ClientLogService::getInstance().insertActivityLog(mapExcludeReasonToLogType(reason), body, true, true);
  }

  SNAPSHOT_LOG_INFO(".-after summarizeExcludedVolume, before beforeSnapshot");
  if (runner.beforeSnapshot(info) == 1) {
    SNAPSHOT_LOG_ERROR("Failed to run before snapshot\n");
    return -1;
  }
  // Two clocks on purpose: the steady one measures the duration and is not moved by changes to the
  // system time, while the system one gives the start time stored in the record.
  const timespec steadyStart = tolvkit::getSteadyTimestamp();
  const auto startTime = static_cast<uint64_t>(tolvkit::getSystemTimestamp().tv_sec);
  SNAPSHOT_LOG_INFO("after analyze, snapshot start time: %llu\n", static_cast<unsigned long long>(startTime));
  ClientLogService::getInstance().insertActivityLog(Korvi::LOG_SNAPSHOTS_STARTED, Json::Value(), false, true);

  SnapshotErrorType error = SnapshotErrorType::None;
  std::string message;
  const int result = runner.snapshot(layout, error, message);

  // From here on the run may hold snapshots of its own, and a row.
  bool stored = false;
  // Captures by reference, so it sees `stored` and the row id as they are when it is called.
  // Before the row exists the && stops at `stored` and no removal is tried. A row that cannot be
  // removed is logged, and the result is -1 either way.
  auto fail = [&]() {
    deleteTakenSnapshots(layout);
    if (stored && SystemDB::removeSnapshot(event.snapshot_id) != 0) {
      SNAPSHOT_LOG_ERROR("fail to remove the snapshot row %lld of the failed run",
                         static_cast<long long>(event.snapshot_id));
    }
    return -1;
  };

  // Result 1 ends the run, 2 keeps it going as partial. The clean-up is needed even here, since
  // volumes handled before the failure may already have their snapshots.
  if (result == 1) {
    SNAPSHOT_LOG_ERROR("Failed to run snapshot\n");
    reportSnapshotError(ctx, error, message);
    return fail();
  }
  if (result == 2) {
    SNAPSHOT_LOG_INFO("Take snapshot and result in partial success\n");
    ctx->setStatus("partial");
  }
  ClientLogService::getInstance().insertActivityLog(Korvi::LOG_SNAPSHOTS_FINISHED, Json::Value(), false, true);

  if (static_cast<uint32_t>(policy.source_type) == kCustomVolumeList) {
    checkWhetherStatusIsPartial(layout, policy, analyzer, ctx);
  }

  SNAPSHOT_LOG_INFO(".-before snapshot mapper");
  if (!mapper->map(info)) {
    SNAPSHOT_LOG_ERROR("map base images failed\n");
    return fail();
  }
  SNAPSHOT_LOG_INFO(".-before snapshot collect");
  if (collector.collect(info, info.device_spec) < 0) return fail();
  info.device_spec.snapshot_start_time = startTime;
  // Taken here, so the reported time covers snapshots, mapping and collecting, but not the two
  // steps that follow.
  const int64_t elapsed = elapsedNanos(steadyStart);

  SNAPSHOT_LOG_INFO(".-before afterSnapshot");
  if (runner.afterSnapshot(info) == 1) {
    SNAPSHOT_LOG_ERROR("Failed to run after snapshot\n");
    return fail();
  }
  SNAPSHOT_LOG_INFO(".-before SystemDB::addSnapshot");
  if (SystemDB::addSnapshot(info, event.snapshot_id) != 0) {
    SNAPSHOT_LOG_ERROR("Failed to addSnapshot\n");
    return fail();
  }
  // Set right after the insert, so that a failure in the context updates below also removes the
  // row.
  stored = true;
  BackupDataManager::getInstance().updateRunningTaskPerformanceData(static_cast<uint64_t>(event.snapshot_id),
                                                                    "snapshot", static_cast<uint64_t>(elapsed), 0);
  info.id = event.snapshot_id;
  if (ctx->setSnapshotInfo(info, false) < 0) {
    SNAPSHOT_LOG_ERROR("failed to update snapshot info w/o update db\n");
    return fail();
  }
  if (ctx->setEventInfo(event, true) < 0) {
    SNAPSHOT_LOG_ERROR("failed to update event db\n");
    // The context must not go on with a record whose snapshots are gone.
    ctx->setSnapshotInfo(SnapshotInfo(), false);
    return fail();
  }
  return 0;
}

}  // namespace Snapshot
