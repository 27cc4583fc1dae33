#include <korvi-daemon/system_db/system_db_data.h>

#include <json/value.h>

#include <korvi-daemon/utility/json_text.h>
#include <korvi-daemon/utility/json_utils.h>
#include <korvi-daemon/utility/utility.h>
#include <tolvkit/log/log.h>

void BaseImage::clear() {
  object_id = 0;
  base_version_id = -1;
  image_path.clear();
  base_snapshot_id = -1;
}

Json::Value BaseImage::toJson() const {
  Json::Value json(Json::objectValue);
  json["object_id"] = Json::UInt64(object_id);
  json["base_version_id"] = Json::Int64(base_version_id);
  json["image_path"] = image_path;
  json["base_snapshot_id"] = Json::Int64(base_snapshot_id);
  return json;
}

void BaseImage::fromJson(const Json::Value& value) {
  clear();
  object_id = value["object_id"].asUInt64();
  base_version_id = value["base_version_id"].asInt64();
  image_path = value["image_path"].asString();
  base_snapshot_id = value["base_snapshot_id"].asInt64();
}

namespace {

// An embedded document as a JSON value; null when its text does not parse.
Json::Value documentOf(const std::string& text) {
  Json::Value value;
  if (!JsonUtils::FromString(text, value)) return Json::Value();
  return value;
}

}  // namespace

BackupPolicy::BackupPolicy() {
  clear();
  include_boot_partition = true;
}

void BackupPolicy::clear() {
  policy_id = 0;
  policy_name.clear();
  is_default = false;
  platform_type = 0;
  backup_type = 0;
  source_type = 1;
  schedule_setting_type = 0;
  sched_content = "{}";
  retention_policy = "{}";
  bandwidth.clear();
  custom_volume.clear();
  include_boot_partition = false;
  enable_app_aware_bkp = false;
  enable_backup_external = false;
  last_backup_success_time = 0;
  time_offset = 0;
  enable_windows_working_state = false;
  enable_shutdown_after_complete = false;
  enable_wake_up = false;
  pre_script_error = 0;
  pre_script_enabled = false;
  pre_script_extension.clear();
  post_script_error = 0;
  post_script_enabled = false;
  post_script_extension.clear();
  script_exec_mode = 0;
}

Json::Value BackupPolicy::toJson() const {
  Json::Value json(Json::objectValue);
  json["policy_id"] = Json::UInt64(policy_id);
  json["policy_name"] = policy_name;
  json["is_default"] = is_default;
  json["schedule_setting_type"] = schedule_setting_type;
  json["platform_type"] = platform_type;
  json["backup_type"] = backup_type;
  json["source_type"] = source_type;
  Json::Value volumes(Json::arrayValue);
  for (const auto& volume : custom_volume) volumes.append(volume);
  json["custom_volume"] = volumes;
  json["time_offset"] = time_offset;
  json["sched_content"] = documentOf(sched_content);
  json["retention_policy"] = documentOf(retention_policy);
  json["bandwidth"] = documentOf(bandwidth);
  json["include_boot_partition"] = include_boot_partition;
  json["enable_app_aware_bkp"] = enable_app_aware_bkp;
  json["enable_backup_external"] = enable_backup_external;
  json["last_backup_success_time"] = Json::UInt64(last_backup_success_time);
  json["enable_windows_working_state"] = enable_windows_working_state;
  json["enable_shutdown_after_complete"] = enable_shutdown_after_complete;
  json["enable_wake_up"] = enable_wake_up;
  json["pre_script_error"] = pre_script_error;
  json["pre_script_enabled"] = pre_script_enabled;
  json["pre_script_extension"] = pre_script_extension;
  json["post_script_error"] = post_script_error;
  json["post_script_enabled"] = post_script_enabled;
  json["post_script_extension"] = post_script_extension;
  json["script_exec_mode"] = script_exec_mode;
  return json;
}

std::string BackupPolicy::toJsonString() const { return Helper::toJsonString(toJson()); }

void BackupPolicy::fromJson(const Json::Value& value) {
  // Null (text that did not parse) and values of other kinds read as an object without
  // members: indexing them would throw out of the reader of a damaged row.
  const Json::Value& json = value.isObject() ? value : Json::Value::nullSingleton();
  policy_id = json["policy_id"].asUInt64();
  policy_name = json["policy_name"].asString();
  is_default = json["is_default"].asBool();
  platform_type = json["platform_type"].asInt();
  backup_type = json["backup_type"].asInt();
  source_type = json["source_type"].asInt();
  schedule_setting_type = json["schedule_setting_type"].asInt();
  time_offset = json["time_offset"].asInt();
  const auto document = [&json](const char* name, std::string& field) {
    if (json.isMember(name) && !json[name].isNull()) field = Helper::toJsonString(json[name]);
  };
  document("sched_content", sched_content);
  document("retention_policy", retention_policy);
  document("bandwidth", bandwidth);
  if (json["custom_volume"].isArray()) {
    for (const auto& volume : json["custom_volume"]) custom_volume.push_back(volume.asString());
  }
  if (json.isMember("include_boot_partition")) include_boot_partition = json["include_boot_partition"].asBool();
  enable_app_aware_bkp = json["enable_app_aware_bkp"].asBool();
  enable_backup_external = json["enable_backup_external"].asBool();
  const auto flag = [&json](const char* name, bool& field) {
    if (json.isMember(name)) field = json[name].asBool();
  };
  const auto number = [&json](const char* name, int32_t& field) {
    if (json.isMember(name)) field = json[name].asInt();
  };
  const auto text = [&json](const char* name, std::string& field) {
    if (json.isMember(name)) field = json[name].asString();
  };
  flag("enable_windows_working_state", enable_windows_working_state);
  flag("enable_shutdown_after_complete", enable_shutdown_after_complete);
  flag("enable_wake_up", enable_wake_up);
  number("pre_script_error", pre_script_error);
  flag("pre_script_enabled", pre_script_enabled);
  text("pre_script_extension", pre_script_extension);
  number("post_script_error", post_script_error);
  flag("post_script_enabled", post_script_enabled);
  text("post_script_extension", post_script_extension);
  number("script_exec_mode", script_exec_mode);
}

void BackupPolicy::fromJsonString(const std::string& text) { fromJson(Helper::fromJsonString(text)); }

std::string BackupPolicy::customVolumeToString() const {
  Json::Value volumes(Json::arrayValue);
  for (const auto& volume : custom_volume) volumes.append(volume);
  return Helper::toJsonString(volumes);
}

void BackupPolicy::customVolumeFromJsonString(const std::string& text) {
  Json::Value volumes;
  std::string error;
  if (!JsonUtils::FromString(text, volumes, &error)) {
    TOLV_LOG_ERROR("failed to parse custom volume from json string (%s)\n", error.c_str());
    return;
  }
  if (!volumes.isArray() && !volumes.isObject()) return;
  // The stored text is the daemon's own; anything but strings would only come from damage.
  for (const auto& volume : volumes) {
    if (volume.isString()) custom_volume.push_back(volume.asString());
  }
}

std::string formatMACAddress(const std::vector<std::string>& addresses) {
  std::string text;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) text += ';';
    text += addresses[i];
  }
  return text;
}

std::vector<std::string> fromFormattedMACAddress(const std::string& text) { return AgentBackup::split(text, ";"); }
