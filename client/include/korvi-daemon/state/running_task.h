// One entry of the service's running-task list: a backup or a file restore that the service
// created or the daemon reported. Plain values; clear() and the default constructor give the
// defaults below.
//
// fromJson reads every key whether present or not, as the JSON library converts: a missing key
// or a null reads as 0, false or "", not as the default. A key whose value cannot be converted
// (an object for a number, a negative number for an unsigned one, a number out of range) raises
// the JSON library's Json::LogicError; no partial record is returned.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

struct RunningTask {
  RunningTask() { clear(); }
  void clear();

  uint64_t id;
  int32_t type;  // 1 backup ("backup_task"), 2 file restore ("file_restore_task")
  uint64_t device_id;
  uint64_t policy_id;
  uint64_t version_id;
  int64_t job_id;
  int64_t result_id;
  std::string dedup_stream_token;
  int64_t main_account_id;
  uint64_t create_time;  // Unix seconds
  uint64_t start_time;   // Unix seconds
  uint32_t trigger_uid;
  int32_t status;
  int64_t detail_status;
};

struct BackupTask {
  BackupTask() { clear(); }
  void clear();

  int32_t trigger_type;   // what requested the backup: 1 manual, 2 schedule, 3 system event, 4 daily
  int32_t trigger_event;  // 0 none, 1 screen lock, 2 log-off, 3 system start-up
};

struct FileRestoreTask {
  FileRestoreTask() { clear(); }
  void clear();

  uint64_t running_task_id;
  std::string device_name;
  std::string task_name;
  int32_t version_time;  // Unix seconds
  std::string target_path;
  std::string source;
  std::string destination;
  Json::Value selected_paths;  // always an array of texts
  bool encryption;
  bool compression;
  std::string conflict_handle;
  uint64_t total_count;
  uint64_t current_count;
  uint64_t total_size;  // bytes
  uint64_t current_size;
  int32_t error_count;
  int32_t error_code;
};

// One running task as the service lists it: the task itself, its backup part (read only for
// type 1) and its file-restore part (read only for type 2); the part not read keeps its defaults.
struct DetailRunningTask {
  RunningTask running_task;
  BackupTask backup_task;
  FileRestoreTask file_restore_task;
};

template <class Record>
Record fromJson(const Json::Value& value);

template <>
RunningTask fromJson<RunningTask>(const Json::Value& value);
template <>
BackupTask fromJson<BackupTask>(const Json::Value& value);
template <>
FileRestoreTask fromJson<FileRestoreTask>(const Json::Value& value);
// The task from the object itself, "backup_task" or "file_restore_task" by its type.
template <>
DetailRunningTask fromJson<DetailRunningTask>(const Json::Value& value);
