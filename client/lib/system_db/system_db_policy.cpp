#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>

#include <sqlite3.h>

#include <korvi-daemon/system_db/sqlite_file.h>
#include <tolvkit/log/log.h>

#include "system_db_exec.h"

int SystemDB::updateBackupPolicyInternal(const BackupPolicy& policy) {
  const std::string volumes = policy.customVolumeToString();
  char* sql = sqlite3_mprintf(
      "INSERT OR REPLACE INTO policy_table  (id, name, platform_type, backup_type, source_type,  custom_volume, "
      "schedule_content, retention_policy, include_boot_partition, enable_app_aware_bkp,  enable_backup_external, "
      "last_backup_success_time, timezone, schedule_setting_type, bandwidth,  enable_windows_working_state, "
      "enable_shutdown_after_complete, enable_wake_up, pre_script_error, pre_script_enabled, pre_script_extension, "
      "post_script_error, post_script_enabled, post_script_extension, script_exec_mode) VALUES  (%llu, '%q', %d, "
      "%d, %d,  '%q', '%q', '%q', %d, %d, %d, %llu, %d, %d, '%q', %d, %d, %d, %d, %d, '%q', %d, %d, '%q', %d); ",
      static_cast<unsigned long long>(policy.policy_id), policy.policy_name.c_str(), policy.platform_type,
      policy.backup_type, policy.source_type, volumes.c_str(), policy.sched_content.c_str(),
      policy.retention_policy.c_str(), int(policy.include_boot_partition), int(policy.enable_app_aware_bkp),
      int(policy.enable_backup_external), static_cast<unsigned long long>(policy.last_backup_success_time),
      policy.time_offset, policy.schedule_setting_type, policy.bandwidth.c_str(),
      int(policy.enable_windows_working_state), int(policy.enable_shutdown_after_complete), int(policy.enable_wake_up),
      policy.pre_script_error, int(policy.pre_script_enabled), policy.pre_script_extension.c_str(),
      policy.post_script_error, int(policy.post_script_enabled), policy.post_script_extension.c_str(),
      policy.script_exec_mode);
  return korvi::db::execBuilt(m_db, "updatePolicy", sql);
}

int SystemDB::removeBackupPoliciesInternal() {
  return korvi::db::execLogged(m_db, "removePolicy", "DELETE FROM policy_table; ");
}

int SystemDB::updateBackupPolicy(const BackupPolicy& policy) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return updateBackupPolicyInternal(policy);
}

int SystemDB::removeBackupPolicies() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return removeBackupPoliciesInternal();
}

int SystemDB::updateBackupPolicies(const std::vector<BackupPolicy>& policies) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // One transaction: a failure part-way must not leave the device without its policy.
  if (korvi::db::beginImmediate(m_db) != 0) return -1;
  if (removeBackupPoliciesInternal() != 0) {
    TOLV_LOG_ERROR("updateBackupPolicies: cannot remove all policies\n");
    korvi::db::rollback(m_db);
    return -1;
  }
  for (const auto& policy : policies) {
    if (updateBackupPolicyInternal(policy) != 0) {
      TOLV_LOG_ERROR("updateBackupPolicies: failed to update policy: %llu\n",
                     static_cast<unsigned long long>(policy.policy_id));
      korvi::db::rollback(m_db);
      return -1;
    }
  }
  return korvi::db::commitOrRollback(m_db);
}

int SystemDB::getBackupPolicies(std::vector<BackupPolicy>& policies) {
  std::lock_guard<std::mutex> lock(m_mutex);
  policies.clear();
  return korvi::db::readEachRow(
      m_db, "getBackupPolicy",
      "SELECT id, name, platform_type, backup_type, source_type, custom_volume, schedule_content, retention_policy, "
      "include_boot_partition, enable_app_aware_bkp, enable_backup_external, last_backup_success_time, timezone, "
      "schedule_setting_type, bandwidth, enable_windows_working_state, enable_shutdown_after_complete, "
      "enable_wake_up, pre_script_error, pre_script_enabled, pre_script_extension, post_script_error, "
      "post_script_enabled, post_script_extension, script_exec_mode FROM policy_table;",
      [&policies](sqlite3_stmt* stmt) {
        BackupPolicy& policy = policies.emplace_back();
        policy.policy_id = sqlite3_column_uint64(stmt, 0);
        policy.policy_name = sqlite3_column_string(stmt, 1);
        policy.platform_type = sqlite3_column_int(stmt, 2);
        policy.backup_type = sqlite3_column_int(stmt, 3);
        policy.source_type = sqlite3_column_int(stmt, 4);
        policy.customVolumeFromJsonString(sqlite3_column_string(stmt, 5));
        policy.sched_content = sqlite3_column_string(stmt, 6);
        policy.retention_policy = sqlite3_column_string(stmt, 7);
        policy.include_boot_partition = sqlite3_column_int(stmt, 8) != 0;
        policy.enable_app_aware_bkp = sqlite3_column_int(stmt, 9) != 0;
        policy.enable_backup_external = sqlite3_column_int(stmt, 10) != 0;
        policy.last_backup_success_time = sqlite3_column_uint64(stmt, 11);
        policy.time_offset = sqlite3_column_int(stmt, 12);
        policy.schedule_setting_type = sqlite3_column_int(stmt, 13);
        policy.bandwidth = sqlite3_column_string(stmt, 14);
        policy.enable_windows_working_state = sqlite3_column_int(stmt, 15) != 0;
        policy.enable_shutdown_after_complete = sqlite3_column_int(stmt, 16) != 0;
        policy.enable_wake_up = sqlite3_column_int(stmt, 17) != 0;
        policy.pre_script_error = sqlite3_column_int(stmt, 18);
        policy.pre_script_enabled = sqlite3_column_int(stmt, 19) != 0;
        policy.pre_script_extension = sqlite3_column_string(stmt, 20);
        policy.post_script_error = sqlite3_column_int(stmt, 21);
        policy.post_script_enabled = sqlite3_column_int(stmt, 22) != 0;
        policy.post_script_extension = sqlite3_column_string(stmt, 23);
        policy.script_exec_mode = sqlite3_column_int(stmt, 24);
      });
}

int SystemDB::getBackupPolicy(uint64_t id, BackupPolicy& policy) {
  std::vector<BackupPolicy> policies;
  if (getBackupPolicies(policies) != 0) {
    TOLV_LOG_ERROR("failed to get backup policies");
    return -1;
  }
  for (const auto& stored : policies) {
    if (stored.policy_id == id) {
      policy = stored;
      return 0;
    }
  }
  return -1;
}

int SystemDB::updateLastBackupSuccessTime(const uint64_t& id, const uint64_t& time) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("UPDATE policy_table SET last_backup_success_time=%llu WHERE id=%llu; ",
                              static_cast<unsigned long long>(time), static_cast<unsigned long long>(id));
  return korvi::db::execBuilt(m_db, "updateLastBackupSuccessTime", sql);
}
