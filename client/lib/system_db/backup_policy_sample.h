// Test helper of this folder: a backup policy with every field away from its default.
#pragma once

#include <cstdint>
#include <string>

#include <korvi-daemon/system_db/system_db_data.h>

namespace korvi::testing {

inline BackupPolicy samplePolicy(uint64_t id, const std::string& name) {
  BackupPolicy policy;
  policy.policy_id = id;
  policy.policy_name = name;
  policy.is_default = true;
  policy.platform_type = 2;
  policy.backup_type = 3;
  policy.source_type = 4;
  policy.schedule_setting_type = 5;
  policy.sched_content = R"({"time":"10:00"})";
  policy.retention_policy = R"({"keep":7})";
  policy.bandwidth = R"({"bandwidth_type":1})";
  policy.custom_volume = {"Macintosh HD", "O'Hara's disk"};
  policy.include_boot_partition = false;
  policy.enable_app_aware_bkp = true;
  policy.enable_backup_external = true;
  policy.last_backup_success_time = (uint64_t{1} << 40) + 1;
  policy.time_offset = -480;
  policy.enable_windows_working_state = true;
  policy.enable_shutdown_after_complete = true;
  policy.enable_wake_up = true;
  policy.pre_script_error = 6;
  policy.pre_script_enabled = true;
  policy.pre_script_extension = ".s'h";
  policy.post_script_error = 7;
  policy.post_script_enabled = true;
  policy.post_script_extension = ".py";
  policy.script_exec_mode = 8;
  return policy;
}

}  // namespace korvi::testing
