#include <korvi-daemon/system_db/backup_restore_event.h>

#include <json/value.h>

#include <tolvkit/fmt/secret_mask.h>
#include <tolvkit/log/log.h>

#include <korvi-daemon/utility/json_text.h>

BackupRestoreEvent::BackupRestoreEvent() { clear(); }

void BackupRestoreEvent::clear() {
  id = 0;
  running_task_id = 0;
  policy.clear();
  main_account_id.clear();
  dedup_stream_token.clear();
  result_id = 0;
  running_task_status = RUNNING_TASK_WAITING;
  event_type = EVENT_TYPE_NONE;
  next_retry_time = 0;
  abort_reason = 0;
  snapshot_id = 0;
  version_id = 0;
  trigger_type = 0;
  trigger_event = 0;
  first_device_spec_uploaded = false;
  full_backup = false;
  link_image = false;
  recreate_repo = false;
  consistency_checked = false;
  dedup_token_status = 0;
  base_objects.clear();
  encryption = true;
  total_size = 0;
  current_size = 0;
  destination.clear();
  conflict_handle = "overwrite";
}

Json::Value BackupRestoreEvent::toJson() const {
  Json::Value json(Json::objectValue);
  json["id"] = Json::UInt64(id);
  json["running_task_id"] = Json::UInt64(running_task_id);
  json["policy"] = policy.toJson();
  json["main_account_id"] = main_account_id;
  json["result_id"] = Json::UInt64(result_id);
  json["running_task_status"] = running_task_status;
  json["event_type"] = event_type;
  json["next_retry_time"] = Json::UInt(next_retry_time);
  json["abort_reason"] = abort_reason;
  json["dedup_stream_token"] = dedup_stream_token;
  json["snapshot_id"] = Json::Int64(snapshot_id);
  json["version_id"] = Json::Int64(version_id);
  json["trigger_type"] = trigger_type;
  json["trigger_event"] = trigger_event;
  json["encryption"] = encryption;
  json["total_size"] = Json::UInt64(total_size);
  json["current_size"] = Json::UInt64(current_size);
  json["destination"] = destination;
  json["conflict_handle"] = conflict_handle;
  json["first_device_spec_uploaded"] = first_device_spec_uploaded;
  json["consistency_checked"] = consistency_checked;
  json["full_backup"] = full_backup;
  json["link_image"] = link_image;
  json["recreate_repo"] = recreate_repo;
  json["dedup_token_status"] = dedup_token_status;
  json["base_objects"] = base_objects;
  return json;
}

void BackupRestoreEvent::fromJson(const Json::Value& value) {
  clear();
  if (!value.isObject()) return;
  const auto has = [&value](const char* name) { return value.isMember(name); };
  if (has("id")) id = value["id"].asUInt64();
  if (has("running_task_id")) running_task_id = value["running_task_id"].asUInt64();
  if (has("policy")) policy.fromJson(value["policy"]);
  if (has("main_account_id")) main_account_id = value["main_account_id"].asString();
  if (has("result_id")) result_id = value["result_id"].asUInt64();
  if (has("running_task_status")) running_task_status = value["running_task_status"].asInt();
  if (has("event_type")) event_type = value["event_type"].asInt();
  if (has("next_retry_time")) next_retry_time = value["next_retry_time"].asUInt();
  if (has("abort_reason")) abort_reason = value["abort_reason"].asInt();
  if (has("dedup_stream_token")) dedup_stream_token = value["dedup_stream_token"].asString();
  if (has("snapshot_id")) snapshot_id = value["snapshot_id"].asInt64();
  if (has("version_id")) version_id = value["version_id"].asInt64();
  if (has("trigger_type")) trigger_type = value["trigger_type"].asInt();
  if (has("trigger_event")) trigger_event = value["trigger_event"].asInt();
  if (has("encryption")) encryption = value["encryption"].asBool();
  if (has("total_size")) total_size = value["total_size"].asUInt64();
  if (has("current_size")) current_size = value["current_size"].asUInt64();
  if (has("destination")) destination = value["destination"].asString();
  if (has("conflict_handle")) conflict_handle = value["conflict_handle"].asString();
  if (has("first_device_spec_uploaded")) first_device_spec_uploaded = value["first_device_spec_uploaded"].asBool();
  if (has("consistency_checked")) consistency_checked = value["consistency_checked"].asBool();
  if (has("full_backup")) full_backup = value["full_backup"].asBool();
  if (has("link_image")) link_image = value["link_image"].asBool();
  if (has("recreate_repo")) recreate_repo = value["recreate_repo"].asBool();
  if (has("dedup_token_status")) {
    dedup_token_status = value["dedup_token_status"].asInt();
  } else if (has("is_dedup_token_vaild")) {
    dedup_token_status = 2;
  }
  if (has("base_objects")) base_objects = value["base_objects"];
}

std::string BackupRestoreEvent::toJsonString() const { return Helper::toJsonString(toJson()); }

std::string BackupRestoreEvent::toLogString() const {
  tolvkit::fmt::SecretMask mask;
  mask.add(dedup_stream_token);
  return Helper::toJsonString(mask.json(toJson()));
}

void BackupRestoreEvent::fromJsonString(const std::string& text) {
  const Json::Value value = Helper::fromJsonString(text);
  try {
    fromJson(value);
  } catch (const Json::Exception& e) {
    // Not the text itself: it may hold the dedup token.
    TOLV_LOG_WARN("Event text with a member of the wrong kind (%s); event %llu read as cleared\n", e.what(),
                  static_cast<unsigned long long>(id));
    clear();
  }
}

std::string convertRunningTaskStatus(RunningTaskStatus status) {
  switch (status) {
    case RUNNING_TASK_WAITING: return "waiting";
    case RUNNING_TASK_RUNNING: return "running";
    case RUNNING_TASK_PAUSING: return "pausing";
    case RUNNING_TASK_CANCELING: return "canceling";
    case RUNNING_TASK_FORCE_STOPPING: return "force_stoping";
    case RUNNING_TASK_ERROR: return "error";
  }
  return "";
}

bool compareEventStatus(const BackupRestoreEvent& a, const BackupRestoreEvent& b) {
  const bool aWaits = a.running_task_status == RUNNING_TASK_WAITING || a.running_task_status == RUNNING_TASK_PAUSING;
  const bool bHandled =
      b.running_task_status == RUNNING_TASK_RUNNING || b.running_task_status == RUNNING_TASK_CANCELING ||
      b.running_task_status == RUNNING_TASK_FORCE_STOPPING || b.running_task_status == RUNNING_TASK_ERROR;
  return aWaits && bHandled;
}
