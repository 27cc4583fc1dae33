// One queued backup or restore task as the daemon queues, runs and persists it. Its compact
// JSON text is the context column of the system database's backup_restore_event_table, so every
// field survives a restart. A plain value without a lock: the event list guards its copies.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include <korvi-daemon/system_db/system_db_data.h>

enum EventType : int32_t { EVENT_TYPE_NONE = 0, EVENT_TYPE_BACKUP = 1, EVENT_TYPE_RESTORE = 2 };

// The service's numbering of running tasks.
enum RunningTaskStatus : int32_t {
  RUNNING_TASK_WAITING = 0,
  RUNNING_TASK_RUNNING = 1,
  RUNNING_TASK_PAUSING = 2,
  RUNNING_TASK_CANCELING = 3,
  RUNNING_TASK_FORCE_STOPPING = 4,
  RUNNING_TASK_ERROR = 5,
};

// Outcome of one run of an event; chooses its next retry time.
enum EventAction : int32_t {
  EVENT_ACTION_NO_WAIT = 0,
  EVENT_ACTION_RETRY = 1,
  EVENT_ACTION_DISCONNECTED = 2,
  EVENT_ACTION_CUSTOM_WAIT = 3,
  EVENT_ACTION_WAIT_UNTIL_STARTED = 4,
  EVENT_ACTION_DONE = 5,
  EVENT_ACTION_RESUME_LATER = 6,
};

class BackupRestoreEvent {
 public:
  // next_retry_time meaning "not until started again explicitly".
  static constexpr uint32_t kNeverRetry = 0xffffffffu;

  uint64_t id;  // the list's number; 0 = no event
  uint64_t running_task_id;
  BackupPolicy policy;
  std::string main_account_id;
  std::string dedup_stream_token;
  uint64_t result_id;
  int32_t running_task_status;  // RunningTaskStatus
  int32_t event_type;           // EventType
  uint32_t next_retry_time;     // Unix seconds; 0 = at once
  int32_t abort_reason;
  int64_t snapshot_id;
  int64_t version_id;
  int32_t trigger_type;
  int32_t trigger_event;
  bool first_device_spec_uploaded;
  bool full_backup;
  bool link_image;
  bool recreate_repo;
  bool consistency_checked;
  int32_t dedup_token_status;  // 0 none, 1 new or changed; 2 and 3 set by the backup run
  Json::Value base_objects;    // opaque
  bool encryption;
  uint64_t total_size;
  uint64_t current_size;
  std::string destination;
  std::string conflict_handle;

  BackupRestoreEvent();

  // Every field to its default: numbers 0, strings "", encryption true, conflict handle
  // "overwrite", the policy cleared, base objects emptied (their JSON type kept).
  void clear();

  // All 26 members.
  Json::Value toJson() const;
  // clear(), then every member present. Only "is_dedup_token_vaild" (an older member) gives
  // dedup token status 2. Members of another JSON kind throw the library's error.
  void fromJson(const Json::Value& value);
  std::string toJsonString() const;
  // toJsonString() with the dedup stream token masked: the form for log lines.
  std::string toLogString() const;
  // Text that is not JSON, or a member of the wrong kind, is logged and leaves a cleared event
  // (id 0, type none): a damaged row never turns into a runnable one. Never throws.
  void fromJsonString(const std::string& text);
};

// "waiting", "running", "pausing", "canceling", "force_stoping", "error"; "" for other values.
std::string convertRunningTaskStatus(RunningTaskStatus status);
// True when `a` only waits (waiting, pausing) and the service already handles `b` (running,
// canceling, force-stopping, error).
bool compareEventStatus(const BackupRestoreEvent& a, const BackupRestoreEvent& b);
