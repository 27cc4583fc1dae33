/*
 * Resets task records to their defaults and fills them from JSON with JsonCpp, field by field. The
 * readers do not test whether a key is present: an absent member reads as null, which converts to
 * 0, false or an empty string, so a record read from {} differs from a cleared one. A value that
 * cannot be converted raises out of fromJson, and the caller gets no half-read record.
 */
#include <korvi-daemon/state/running_task.h>

void RunningTask::clear() {
  id = 0;
  type = 1;
  device_id = 0;
  policy_id = 0;
  version_id = 0;
  // Here -1 means unset, because 0 is what an absent key reads as.
  job_id = -1;
  result_id = -1;
  dedup_stream_token.clear();
  main_account_id = -1;
  create_time = 0;
  start_time = 0;
  // The largest 32-bit value stands for no user, as 0 is root's uid.
  trigger_uid = UINT32_MAX;
  status = 0;
  detail_status = 0;
}

void BackupTask::clear() {
  trigger_type = 0;
  trigger_event = 0;
}

void FileRestoreTask::clear() {
  running_task_id = 0;
  device_name.clear();
  task_name.clear();
  version_time = 0;
  target_path.clear();
  source.clear();
  destination.clear();
  // An explicit empty array, so the field is written as [] and not as null.
  selected_paths = Json::Value(Json::arrayValue);
  encryption = true;
  compression = true;
  conflict_handle = "overwrite";
  total_count = 0;
  current_count = 0;
  total_size = 0;
  current_size = 0;
  error_count = 0;
  error_code = 0;
}

template <>
RunningTask fromJson<RunningTask>(const Json::Value& value) {
  RunningTask task;
  task.id = value["id"].asUInt64();
  task.type = value["type"].asInt();
  task.device_id = value["device_id"].asUInt64();
  task.policy_id = value["policy_id"].asUInt64();
  task.version_id = value["version_id"].asUInt64();
  // Read unsigned as the service sends them; -1 stays the default of an unset record only.
  task.job_id = static_cast<int64_t>(value["job_id"].asUInt64());
  task.result_id = static_cast<int64_t>(value["result_id"].asUInt64());
  task.dedup_stream_token = value["dedup_stream_token"].asString();
  task.main_account_id = value["main_account_id"].asInt64();
  task.create_time = value["create_time"].asUInt64();
  task.start_time = value["start_time"].asUInt64();
  // Takes 0 to 4294967295; 4294967296 raises instead of wrapping round to 0.
  task.trigger_uid = value["trigger_uid"].asUInt();
  task.status = value["status"].asInt();
  task.detail_status = value["detail_status"].asInt64();
  return task;
}

template <>
BackupTask fromJson<BackupTask>(const Json::Value& value) {
  BackupTask task;
  task.trigger_type = value["trigger_type"].asInt();
  task.trigger_event = value["trigger_event"].asInt();
  return task;
}

template <>
FileRestoreTask fromJson<FileRestoreTask>(const Json::Value& value) {
  FileRestoreTask task;
  task.running_task_id = value["running_task_id"].asUInt64();
  task.device_name = value["device_name"].asString();
  task.task_name = value["task_name"].asString();
  task.version_time = value["version_time"].asInt();
  task.target_path = value["target_path"].asString();
  task.source = value["source"].asString();
  task.destination = value["destination"].asString();
  // An absent or null list gives no turns, leaving the array as constructed. Numbers become text,
  // while an object or array as an entry raises.
  for (const Json::Value& path : value["selected_paths"]) task.selected_paths.append(path.asString());
  task.encryption = value["encryption"].asBool();
  task.compression = value["compression"].asBool();
  task.conflict_handle = value["conflict_handle"].asString();
  task.total_count = value["total_count"].asUInt64();
  task.current_count = value["current_count"].asUInt64();
  task.total_size = value["total_size"].asUInt64();
  task.current_size = value["current_size"].asUInt64();
  task.error_count = value["error_count"].asInt();
  task.error_code = value["error_code"].asInt();
  return task;
}

template <>
DetailRunningTask fromJson<DetailRunningTask>(const Json::Value& value) {
  DetailRunningTask task;
  // The common fields sit beside the nested objects, so the whole value is passed.
  task.running_task = fromJson<RunningTask>(value);
  // The type read just above picks the one nested record to fill. With type 2 the backup part
  // keeps its defaults, and with an absent type, which reads as 0, both do.
  if (task.running_task.type == 1) task.backup_task = fromJson<BackupTask>(value["backup_task"]);
  if (task.running_task.type == 2) task.file_restore_task = fromJson<FileRestoreTask>(value["file_restore_task"]);
  return task;
}
