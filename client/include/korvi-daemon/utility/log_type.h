// Activity-log codes. The desktop app renders each code with a text of its own, so the values are a
// contract with it: never renumber. Components with tables of their own (error classes, snapshot
// steps) pass computed codes; any 32-bit value converts to a LogType.
#pragma once

#include <cstdint>

namespace Korvi {

enum LogType : std::int32_t {
  LOG_GENERIC_ERROR = 1000,  // an error number without a log type of its own

  // Task events.
  LOG_BACKUP_TASK_STARTED = 1101,
  LOG_BACKUP_TASK_COMPLETED = 1102,
  LOG_BACKUP_TASK_CANCELLED = 1103,
  LOG_BACKUP_TASK_FAILED = 1104,
  LOG_BACKUP_TASK_PARTIAL = 1108,
  LOG_BACKUP_TASK_TRIGGERED = 1115,  // "trigger_type", "trigger_event"
  LOG_TASK_PAUSED_BY_WINDOW = 1132,
  LOG_TASK_RESUMED_BY_WINDOW = 1133,
  LOG_SCHEDULE_SKIPPED_RUNNING = 1137,  // "task_name", "task_id"
  LOG_RESTORE_TASK_STARTED = 1201,

  // Restore failures.
  LOG_RESTORE_FAILED = 6006,
  LOG_RESTORE_PERMISSION_DENIED = 6017,

  // Connection.
  LOG_ACCOUNT_SIGNED_IN = 5001,  // "email"

  // Backup steps and warnings.
  LOG_RETRIEVING_DEVICE_INFO = 7001,
  LOG_DEVICE_INFO_UPLOAD_STARTED = 7009,
  LOG_DEVICE_INFO_UPLOADED = 7010,
  LOG_DEVICE_INFO_UPLOAD_FAILED = 7011,
  LOG_VOLUME_UPLOAD_STARTED = 7012,   // "volume_name": a volume's, or a group's ", "-joined
  LOG_VOLUME_UPLOAD_FINISHED = 7013,  // "volume_name"
  LOG_VOLUME_UPLOAD_FAILED = 7014,    // "volume_name": the image is given up for this run
  LOG_VOLUME_SNAPSHOT_NOT_FOUND = 7021,
  LOG_BACKUP_PERMISSION_DENIED = 7038,
  LOG_BACKUP_FILE_NOT_FOUND = 7040,
  LOG_BACKUP_RESOURCE_BUSY = 7043,
  LOG_VOLUMES_REMOVABLE_UNSUPPORTED = 7068,  // "volume_name": the names left out, ", "-joined
  LOG_VOLUMES_EXTERNAL_EXCLUDED = 7069,      // "volume_name"
  LOG_SNAPSHOT_FAILED = 7076,                // "volume_name", "error_code"
  LOG_POLICY_VOLUME_MISSING = 7084,
  LOG_BACKUP_FAILED_DEVICE_TIME = 7085,
  LOG_BACKUP_CANCELLED_RESTART = 7086,
  LOG_CREATING_DATA_VOLUME = 7087,
  LOG_VOLUMES_FS_UNSUPPORTED = 7088,        // "volume_name"
  LOG_SNAPSHOT_NO_FULL_DISK_ACCESS = 7089,  // "volume_name", "error_code"
  LOG_ASR_FAILED = 7090,                    // "volume_name", "error_code"
  LOG_BACKUP_FAILED_KEXT_DISABLED = 7092,
  LOG_CACHE_MISSING_FULL_BACKUP = 7093,
  LOG_SNAPSHOT_MISSING_FULL_BACKUP = 7094,
  LOG_SNAPSHOTS_STARTED = 7096,
  LOG_SNAPSHOTS_FINISHED = 7097,
  LOG_BACKUP_FAILED_SECURE_TOKEN = 7098,
  LOG_VOLUME_LOCKED = 7099,                       // "volume_name": an encrypted volume could not be mounted
  LOG_VOLUME_SKIPPED_NO_FULL_DISK_ACCESS = 7100,  // "volume_name"
  LOG_KERNEL_PANIC_DETECTED = 7101,
  LOG_VOLUME_FSCK_FAILED = 7102,    // "volume_name"
  LOG_VOLUME_INODE_CORRUPT = 7103,  // "volume_name", "inode_number"

  // Failure reasons.
  LOG_REASON_NO_LOCAL_SPACE = 8001,
  LOG_REASON_NO_LOCAL_PERMISSION = 8002,
  LOG_REASON_QUOTA_EXCEEDED = 8003,
  LOG_REASON_READ_ONLY_FS = 8004,
  LOG_REASON_LOCAL_IO_ERROR = 8005,
  LOG_REASON_LOCAL_FILE_CORRUPTED = 8006,
  LOG_REASON_STORAGE_LIMIT = 8014,
  LOG_REASON_NO_MEMORY = 8015,
  LOG_REASON_CANNOT_CONNECT = 8016,
  LOG_REASON_NAME_RESOLUTION = 8017,
  LOG_REASON_SERVICE_TIMEOUT = 8018,
  LOG_REASON_AUTHENTICATION = 8019,
  LOG_REASON_AGENT_UPDATE_NEEDED = 8020,
  LOG_REASON_NOT_AUTHORISED = 8300,
};

}  // namespace Korvi
