// Value records the system database stores beside its facade: the backup policy with its JSON
// form (the service's member names), where each image's base lies, one cache-file row, and the
// joined text of the MAC address list. Plain values without locks: their owners guard them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Json {
class Value;
}  // namespace Json

// Where the base of one image of a backup run lies. -1 in the two signed ids means no base;
// 0 is an ordinary id.
struct BaseImage {
  uint64_t object_id = 0;
  int64_t base_version_id = -1;
  std::string image_path;
  int64_t base_snapshot_id = -1;

  void clear();
  // {"object_id", "base_version_id", "image_path", "base_snapshot_id"}.
  Json::Value toJson() const;
  // Replaces all four fields; a missing member reads as 0 or "", not as the defaults.
  void fromJson(const Json::Value& value);
};

// One row of mac_cache_file_table; id 0 until the table assigned one.
struct MacCacheInfo {
  uint64_t id = 0;
  uint64_t snapshot_id = 0;
  std::string folder;
  std::string file_path;
  std::string md5;
};

// The device's backup policy. The schedule, retention and bandwidth documents are kept as
// compact JSON text; the JSON form carries them as values.
class BackupPolicy {
 public:
  uint64_t policy_id;
  std::string policy_name;
  bool is_default;  // never stored in the table
  int32_t platform_type;
  int32_t backup_type;
  int32_t source_type;
  int32_t schedule_setting_type;
  std::string sched_content;
  std::string retention_policy;
  std::string bandwidth;  // "" = no limits
  std::vector<std::string> custom_volume;
  bool include_boot_partition;
  bool enable_app_aware_bkp;
  bool enable_backup_external;
  uint64_t last_backup_success_time;
  int32_t time_offset;
  bool enable_windows_working_state;
  bool enable_shutdown_after_complete;
  bool enable_wake_up;
  int32_t pre_script_error;
  bool pre_script_enabled;
  std::string pre_script_extension;
  int32_t post_script_error;
  bool post_script_enabled;
  std::string post_script_extension;
  int32_t script_exec_mode;

  // The defaults: source type 1, include boot partition true, documents "{}", no volumes.
  BackupPolicy();

  Json::Value toJson() const;
  // Compact text of toJson().
  std::string toJsonString() const;
  // Overwrites fields from `value` without clearing first: some members are always taken
  // (missing reads as 0, "" or false), others only when present; "custom_volume" appends, and
  // "last_backup_success_time" is never read (it comes from the table).
  void fromJson(const Json::Value& value);
  // Text that is not JSON is logged and reads as an object without members.
  void fromJsonString(const std::string& text);

  // "[...]" of the custom volumes, compact.
  std::string customVolumeToString() const;
  // Appends the string elements of a JSON array text; other text is logged and adds nothing.
  void customVolumeFromJsonString(const std::string& text);

  // Every field to its default except include boot partition, which becomes false; the
  // custom volumes are emptied too, so a record refilled from JSON does not repeat them.
  void clear();
};

// The addresses joined by ";" (none after the last); "" for none.
std::string formatMACAddress(const std::vector<std::string>& addresses);
// Split at every ";", empty pieces dropped.
std::vector<std::string> fromFormattedMACAddress(const std::string& text);
