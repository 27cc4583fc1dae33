/*
 * Moves the system database up one schema version per step class, from version 1 to version 12.
 * UpdateDB answers 0 for any other database, runs the step's work and turns a failure into -3.
 * Steps that only reshape tables send fixed SQL through SQLExecute, while V2, V3 and V10 first
 * read stored values and build their SQL from them. Each step relies on the layout left by the
 * earlier ones: V5, for instance, copies the include_boot_partition column that V1 adds.
 */
#include <sqlite3.h>

#include <cerrno>
#include <cstdio>

#include <json/value.h>

#include <korvi-daemon/db_upgrade/db_updater_steps.h>
#include <korvi-daemon/system_db/backup_restore_event.h>
#include <korvi-daemon/system_db/sql_literal.h>
#include <korvi-daemon/system_db/sqlite_file.h>
#include <korvi-daemon/utility/json_text.h>
#include <tolvkit/compiler/gcc12_false_positive.h>

#include "updater_log.h"

namespace {

// Logs and returns -1 in one expression for the schema methods. upgradeStepResult then logs a
// second, more general line and turns the -1 into -3.
int upgradeSchemaFailed() {
  UPDATER_LOG_ERROR("Failed to update system dbschema\n");
  return -1;
}

// Callers of UpdateDB see -3 for a failed step whatever nonzero value the work returned.
int upgradeStepResult(int work) {
  if (work != 0) {
    UPDATER_LOG_ERROR("Failed to update system db");
    return -3;
  }
  return 0;
}

// Reads every row of `sql` with `row`: true when stepping reached the end.
template <typename Row>
bool upgradeEachRow(sqlite3* db, const char* sql, Row row) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    UPDATER_LOG_ERROR("sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db), rc);
    sqlite3_finalize(stmt);
    return false;
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
  if (rc != SQLITE_DONE) UPDATER_LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  // rc still holds the last step result, because the finalize result is not stored in it.
  return rc == SQLITE_DONE;
}

}  // namespace

int DBUpdaterV1::UpdateDB(const std::string& database) {
  if (database != "system_db") return 0;
  if (upgradeStepResult(UpdateSystemDBSchema()) != 0) return -3;
  // The version numbers are log text only: UpdateDB does not write the stored release_version
  // itself.
  UPDATER_LOG_INFO("Successfully upgrade system schema version from %d to %d\n", 1, 2);
  return 0;
}

int DBUpdaterV1::UpdateSystemDBSchema() {
  // SQLite accepts a NOT NULL column on an existing table only with a non-null default. Policies
  // already stored read 1 here.
  if (SQLExecute("BEGIN TRANSACTION;ALTER TABLE system_db.policy_table ADD include_boot_partition INTEGER NOT NULL "
                 "default 1;END TRANSACTION;") != 0)
    return upgradeSchemaFailed();
  return 0;
}

int DBUpdaterV2::UpdateDB(const std::string& database) {
  if (database != "system_db") return 0;
  if (upgradeStepResult(UpdateSystemDBSchema()) != 0) return -3;
  UPDATER_LOG_INFO("Successfully upgrade system schema version from %d to %d\n", 2, 3);
  return 0;
}

// Reads the old one-column-per-field layout into memory. The query names its columns, so a table
// lacking one fails at prepare, before anything is changed. After -1 the vector may hold a part of
// the rows.
int DBUpdaterV2::SelectEvents(std::vector<BackupRestoreEvent>& events) {
  events.clear();
  const char* sql =
      "SELECT id, running_task_id, policy, main_account_id, result_id, running_task_status, event_type, "
      "next_retry_time, snapshot_id, version_id, trigger_type, trigger_event FROM system_db.backup_restore_event_table";
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(connection(), sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    UPDATER_LOG_ERROR("select old event from event_table failed: sqlite3_prepare_v2: %s (%d)\n",
                      sqlite3_errmsg(connection()), rc);
    sqlite3_finalize(stmt);
    return -1;
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    BackupRestoreEvent event;
    event.id = static_cast<uint64_t>(static_cast<int64_t>(sqlite3_column_int(stmt, 0)));
    event.running_task_id = static_cast<uint64_t>(static_cast<int64_t>(sqlite3_column_int(stmt, 1)));
    event.policy.fromJsonString(sqlite3_column_string(stmt, 2));
    event.main_account_id = sqlite3_column_string(stmt, 3);
    event.result_id = static_cast<uint64_t>(static_cast<int64_t>(sqlite3_column_int(stmt, 4)));
    event.running_task_status = sqlite3_column_int(stmt, 5);
    event.event_type = sqlite3_column_int(stmt, 6);
    event.next_retry_time = static_cast<uint32_t>(sqlite3_column_int64(stmt, 7));
    event.snapshot_id = sqlite3_column_int(stmt, 8);
    event.version_id = sqlite3_column_int(stmt, 9);
    event.trigger_type = sqlite3_column_int(stmt, 10);
    event.trigger_event = sqlite3_column_int(stmt, 11);
    events.push_back(std::move(event));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    UPDATER_LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(connection()));
    return -1;
  }
  return 0;
}

// GCC 12's false -Wstringop-overflow on a literal joined to a temporary string.
TOLVKIT_GCC12_FALSE_POSITIVE_BEGIN("-Wstringop-overflow")
int DBUpdaterV2::UpdateSystemDBSchema() {
  // The events must be in memory before the script drops their table. The new table has only id
  // and context, so the whole event goes into context as JSON. A failed read returns while the old
  // table is still in place.
  std::vector<BackupRestoreEvent> events;
  if (SelectEvents(events) != 0) {
    UPDATER_LOG_ERROR("select old event failed\n");
    return -1;
  }
  std::string script =
      "BEGIN TRANSACTION;DROP TABLE system_db.backup_restore_event_table;"
      "CREATE TABLE system_db.backup_restore_event_table(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, "
      "context TEXT DEFAULT '');";
  // An INSERT whose VALUES has no tuple is a syntax error, so the statement is left out when there
  // were no events.
  if (!events.empty()) {
    script += "INSERT INTO system_db.backup_restore_event_table (id, context) VALUES ";
    for (size_t i = 0; i < events.size(); ++i) {
      if (i) script += ",";
      // Two events give (1,'{...}'),(2,'{...}'). The surrounding quotes are written here and
      // quotedInside supplies the text between them, so leaving out either would break the
      // statement on JSON with an apostrophe.
      script += "(" + std::to_string(events[i].id) + ",'" + korvi::db::quotedInside(events[i].toJsonString()) + "')";
    }
    script += ";";
  }
  script += "END TRANSACTION;";
  // The script carries stored text: it is an argument, never the format.
  if (SQLExecute("%s", script.c_str()) != 0) return upgradeSchemaFailed();
  return 0;
}
TOLVKIT_GCC12_FALSE_POSITIVE_END

int DBUpdaterV3::UpdateDB(const std::string& database) {
  if (database != "system_db") return 0;
  // The || stops at the first failure, so the device id is not carried over when the new column
  // could not be added.
  if (upgradeStepResult(UpdateSystemDBSchema()) != 0 || upgradeStepResult(UpdateConnectionDeviceID()) != 0) return -3;
  UPDATER_LOG_INFO("Successfully upgrade system schema version from %d to %d\n", 3, 4);
  return 0;
}

int DBUpdaterV3::UpdateSystemDBSchema() {
  // One statement is a transaction of its own in SQLite, so this step needs no BEGIN and END.
  if (SQLExecute("ALTER TABLE system_db.connection_table ADD COLUMN backup_role INTEGER NOT NULL DEFAULT 0;") != 0)
    return upgradeSchemaFailed();
  return 0;
}

// An id of 0 also stands for a table without rows, and UpdateConnectionDeviceID takes it as
// nothing to do. With several rows the last one read wins.
bool DBUpdaterV3::getDeviceIDFromConnection(uint64_t& id) {
  id = 0;
  return upgradeEachRow(connection(), "SELECT device_id FROM system_db.connection_table;",
                        [&](sqlite3_stmt* stmt) { id = sqlite3_column_uint64(stmt, 0); });
}

// A missing key leaves the text empty and still returns true; false means that the query itself
// failed.
bool DBUpdaterV3::selectConnectionString(std::string& text) {
  text.clear();
  return upgradeEachRow(connection(), "SELECT value FROM system_db.system_table WHERE key = 'connection';",
                        [&](sqlite3_stmt* stmt) { text = sqlite3_column_string(stmt, 0); });
}

// Only a failed query returns false. What the text parsed to is left for the caller to judge.
bool DBUpdaterV3::getConnectionInfo(Json::Value& info) {
  info = Json::Value();
  std::string text;
  if (!selectConnectionString(text)) {
    UPDATER_LOG_ERROR("select connection info from config failed\n");
    return false;
  }
  info = Helper::fromJsonString(text);
  return true;
}

// Copies the device id from connection_table into the JSON setting under the key 'connection'.
// With id 42, a setting of {"device_id":0} becomes {"device_id":42} and its other members stay. No
// id, no setting and a setting of another shape all return 0, so they do not hold up the upgrade.
int DBUpdaterV3::UpdateConnectionDeviceID() {
  uint64_t id = 0;
  if (!getDeviceIDFromConnection(id)) {
    UPDATER_LOG_ERROR("Failed to select connection\n");
    return -1;
  }
  if (id == 0) return 0;
  Json::Value info;
  if (!getConnectionInfo(info)) {
    UPDATER_LOG_ERROR("Failed to select connection info in config\n");
    return -1;
  }
  // JsonCpp calls null, {} and [] empty, so an absent setting ends here quietly and does not reach
  // the error message below.
  if (info.empty()) return 0;
  if (!info.isObject()) {
    // Not a registration record: nothing of ours to carry into it.
    UPDATER_LOG_ERROR("connection setting is not a JSON object, left unchanged\n");
    return 0;
  }
  // The cast picks the unsigned 64-bit constructor of Json::Value, so a large id is neither
  // narrowed nor made negative.
  info["device_id"] = Json::Value(static_cast<Json::UInt64>(id));
  // The JSON is passed as an argument and %q doubles its single quotes, so a name such as mac
  // 'one' stays within the literal.
  if (SQLExecute("UPDATE system_db.system_table SET value = '%q' WHERE key = 'connection';",
                 Helper::toJsonString(info).c_str()) != 0) {
    UPDATER_LOG_ERROR("Failed to update connection_info in system table\n");
    return -1;
  }
  return 0;
}

int DBUpdaterV4::UpdateDB(const std::string& database) {
  if (database != "system_db") return 0;
  return upgradeStepResult(DropHistoryTable());
}

int DBUpdaterV4::DropHistoryTable() {
  // IF EXISTS: a database that never had the table must not fail every start.
  if (SQLExecute("DROP TABLE IF EXISTS system_db.version_history_table;") != 0) return upgradeSchemaFailed();
  return 0;
}

int DBUpdaterV5::UpdateDB(const std::string& database) {
  if (database != "system_db") return 0;
  return upgradeStepResult(UpdateSystemDBSchema());
}

int DBUpdaterV5::UpdateSystemDBSchema() {
  // policy_table is rebuilt under its own name, hence the rename before the create and the drop
  // after the copy. Both column lists are spelled out, so the copy does not depend on column
  // order. Apart from id, the new columns are NOT NULL without a default, so each must be
  // supplied.
  if (SQLExecute("BEGIN TRANSACTION;"
                 "DROP TABLE IF EXISTS system_db.cbt_table;"
                 "ALTER TABLE system_db.policy_table RENAME TO policy_table_old;"
                 "CREATE TABLE IF NOT EXISTS system_db.policy_table ("
                 " id INTEGER PRIMARY KEY ON CONFLICT REPLACE, name VARCHAR NOT NULL, platform_type INTEGER NOT NULL,"
                 " backup_type INTEGER NOT NULL, source_type INTEGER NOT NULL, custom_volume VARCHAR NOT NULL,"
                 " schedule_content VARCHAR NOT NULL, retention_policy VARCHAR NOT NULL,"
                 " include_boot_partition INTEGER NOT NULL, enable_app_aware_bkp INTEGER NOT NULL,"
                 " enable_backup_external INTEGER NOT NULL, last_backup_success_time INTEGER NOT NULL,"
                 " timezone INTEGER NOT NULL, schedule_setting_type INTEGER NOT NULL);"
                 "INSERT INTO system_db.policy_table (id, name, platform_type, backup_type, source_type, custom_volume,"
                 " schedule_content, retention_policy, include_boot_partition, enable_app_aware_bkp,"
                 " enable_backup_external, last_backup_success_time, timezone, schedule_setting_type)"
                 " SELECT id, name, platform_type, backup_type, source_type, custom_volume, schedule_content,"
                 " retention_policy, include_boot_partition, enable_app_aware_bkp, enable_backup_external,"
                 " last_backup_success_time, timezone, schedule_setting_type FROM system_db.policy_table_old;"
                 "DROP TABLE system_db.policy_table_old;"
                 "END TRANSACTION;") != 0)
    return upgradeSchemaFailed();
  return 0;
}

int DBUpdaterV6::UpdateDB(const std::string& database) {
  if (database != "system_db") return 0;
  return upgradeStepResult(UpdateSystemDBSchema());
}

int DBUpdaterV6::UpdateSystemDBSchema() {
  // The rebuild gives id AUTOINCREMENT, which ALTER TABLE cannot add. Ids are copied as they are,
  // and SQLite then continues above the largest one inserted, so the id of a row deleted later is
  // not handed out again.
  if (SQLExecute("BEGIN TRANSACTION;"
                 "ALTER TABLE system_db.snapshot_table RENAME TO snapshot_table_old;"
                 "CREATE TABLE IF NOT EXISTS system_db.snapshot_table ("
                 " id INTEGER PRIMARY KEY AUTOINCREMENT, main_account_id VARCHAR NOT NULL,"
                 " version_id INTEGER DEFAULT 0, create_time INTEGER DEFAULT 0, error INTEGER DEFAULT 0,"
                 " status VARCHAR NOT NULL, content TEXT DEFAULT '');"
                 "INSERT INTO system_db.snapshot_table (id, main_account_id, version_id, create_time, error, status,"
                 " content) SELECT id, main_account_id, version_id, create_time, error, status, content"
                 " FROM system_db.snapshot_table_old;"
                 "DROP TABLE system_db.snapshot_table_old;"
                 "END TRANSACTION;") != 0)
    return upgradeSchemaFailed();
  return 0;
}

int DBUpdaterV7::UpdateDB(const std::string& database) {
  if (database != "system_db") return 0;
  return upgradeStepResult(UpdateSystemDBSchema());
}

int DBUpdaterV7::UpdateSystemDBSchema() {
  // Must follow V5, whose rebuild of policy_table does not list bandwidth and would lose it.
  if (SQLExecute("ALTER TABLE system_db.policy_table ADD COLUMN bandwidth VARCHAR NOT NULL DEFAULT '';") != 0)
    return upgradeSchemaFailed();
  return 0;
}

int DBUpdaterV8::UpdateDB(const std::string& database) {
  if (database != "system_db") return 0;
  return upgradeStepResult(UpdateSystemDBSchema());
}

int DBUpdaterV8::UpdateSystemDBSchema() {
  // The old table has no os_version to copy. The new column is NOT NULL without a default, so the
  // SELECT supplies '' for existing devices.
  if (SQLExecute("BEGIN TRANSACTION;"
                 "ALTER TABLE system_db.device_table RENAME TO device_table_old;"
                 "CREATE TABLE IF NOT EXISTS system_db.device_table ("
                 " id INTEGER PRIMARY KEY AUTOINCREMENT, mac_address VARCHAR NOT NULL, bios_uuid VARCHAR NOT NULL,"
                 " disk_uuid VARCHAR NOT NULL, device_name VARCHAR NOT NULL, ip_address VARCHAR NOT NULL,"
                 " agent_version VARCHAR NOT NULL, os_version VARCHAR NOT NULL);"
                 "INSERT INTO system_db.device_table (id, mac_address, bios_uuid, disk_uuid, device_name, ip_address,"
                 " agent_version, os_version) SELECT id, mac_address, bios_uuid, disk_uuid, device_name, ip_address,"
                 " agent_version, '' FROM system_db.device_table_old;"
                 "DROP TABLE system_db.device_table_old;"
                 "END TRANSACTION;") != 0)
    return upgradeSchemaFailed();
  return 0;
}

// C++ requires a member specialization to be declared before the instantiation that uses it, so
// both of these stand above the explicit instantiations further down.
template <>
int DBUpdaterSocketStep<9>::UpdateSystemDBSchema() {
  if (SQLExecute("ALTER TABLE system_db.policy_table ADD COLUMN enable_windows_working_state INTEGER NOT NULL "
                 "default 0;"
                 "ALTER TABLE system_db.policy_table ADD COLUMN enable_shutdown_after_complete INTEGER NOT NULL "
                 "default 0;"
                 "ALTER TABLE system_db.policy_table ADD COLUMN enable_wake_up INTEGER NOT NULL default 0;") != 0)
    return upgradeSchemaFailed();
  return 0;
}

// The defaults are required for NOT NULL columns added to an existing table. Policies already
// stored therefore start with 0 or '' in all seven.
template <>
int DBUpdaterSocketStep<11>::UpdateSystemDBSchema() {
  if (SQLExecute("ALTER TABLE system_db.policy_table ADD COLUMN pre_script_error INTEGER NOT NULL DEFAULT 0;"
                 "ALTER TABLE system_db.policy_table ADD COLUMN pre_script_enabled INTEGER NOT NULL DEFAULT 0;"
                 "ALTER TABLE system_db.policy_table ADD COLUMN pre_script_extension VARCHAR NOT NULL DEFAULT '';"
                 "ALTER TABLE system_db.policy_table ADD COLUMN post_script_error INTEGER NOT NULL DEFAULT 0;"
                 "ALTER TABLE system_db.policy_table ADD COLUMN post_script_enabled INTEGER NOT NULL DEFAULT 0;"
                 "ALTER TABLE system_db.policy_table ADD COLUMN post_script_extension VARCHAR NOT NULL DEFAULT '';"
                 "ALTER TABLE system_db.policy_table ADD COLUMN script_exec_mode INTEGER NOT NULL DEFAULT 0;") != 0)
    return upgradeSchemaFailed();
  return 0;
}

template <int N>
int DBUpdaterSocketStep<N>::cleanUISocketFile() {
  UPDATER_LOG_INFO("clean ui socket file\n");
  // A file that is not there is the wanted outcome, so ENOENT counts as success. On POSIX
  // std::remove also deletes an empty directory; one with entries fails and gives -3.
  if (std::remove(m_uiSocketPath.c_str()) != 0 && errno != ENOENT) {
    UPDATER_LOG_ERROR("rm socket file failed, errno: %d\n", errno);
    return -3;
  }
  return 0;
}

template <int N>
int DBUpdaterSocketStep<N>::UpdateDB(const std::string& database) {
  if (database != "system_db") return 0;
  // The socket goes first: if it cannot be removed, the step ends with the schema untouched, and a
  // later try finds the same layout.
  if (cleanUISocketFile() != 0) return -3;
  return upgradeStepResult(UpdateSystemDBSchema());
}

// The template's method bodies are in this file, so other translation units can link only against
// the two instantiations made here.
template class DBUpdaterSocketStep<9>;
template class DBUpdaterSocketStep<11>;

int DBUpdaterV10::UpdateDB(const std::string& database) {
  if (database != "system_db") return 0;
  return upgradeStepResult(UpdateSystemDBSchema());
}

int DBUpdaterV10::UpdateSystemDBSchema() {
  // This DELETE is put in whether or not a ZID row exists, so the script is never empty.
  std::string script = "DELETE FROM system_db.system_table WHERE key = 'service_stop_code';";
  const char* query = "SELECT value FROM system_db.system_table WHERE key = 'ZID';";
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(connection(), query, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    UPDATER_LOG_ERROR("Failed to sqlite3_prepare_v2(%s): %s (%d)\n", query, sqlite3_errmsg(connection()), rc);
    sqlite3_finalize(stmt);
    return -1;
  }
  // Moves the value from key 'ZID' to 'zid'. REPLACE overwrites a 'zid' already present: with 'us'
  // under the new key and 'eu' under the old, 'eu' remains.
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    script += "REPLACE INTO system_db.system_table (key, value) VALUES ('zid', '" +
              korvi::db::quotedInside(sqlite3_column_string(stmt, 0)) + "');";
    // SQLite compares text by case unless told otherwise, so this removes the old key and spares
    // the 'zid' just written.
    script += "DELETE FROM system_db.system_table WHERE key = 'ZID';";
  }
  // The value is already copied into the script, and closing the SELECT first leaves no read open
  // while the script writes.
  sqlite3_finalize(stmt);
  // A stored value may contain percent signs, such as e'u%s%d; passed as an argument it is not
  // read as a format.
  if (SQLExecute("%s", script.c_str()) != 0) return upgradeSchemaFailed();
  return 0;
}
