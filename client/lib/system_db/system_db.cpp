#include <korvi-daemon/system_db/system_db.h>

#include <sqlite3.h>

#include <atomic>

#include <korvi-daemon/system_db/sqlite_file.h>
#include <tolvkit/log/log.h>

sqlite3* SystemDB::m_db = nullptr;
std::mutex SystemDB::m_mutex;
std::string SystemDB::m_db_path;

namespace {

std::atomic<int> g_systemDbBusyTimeoutMs{korvi::db::kBusyTimeoutMs};

const char* const kSystemDbSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS connection_table ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " device_id INTEGER NOT NULL,"
    " username TEXT COLLATE NOCASE DEFAULT '',"
    " token TEXT NOT NULL DEFAULT '',"
    " proxy_info TEXT DEFAULT '',"
    " main_account_id VARCHAR NOT NULL,"
    " account_type VARCHAR NOT NULL,"
    " login_user TEXT DEFAULT '',"
    " email TEXT DEFAULT '',"
    " backup_role INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS policy_table ("
    " id INTEGER PRIMARY KEY ON CONFLICT REPLACE,"
    " name VARCHAR NOT NULL,"
    " platform_type INTEGER NOT NULL,"
    " backup_type INTEGER NOT NULL,"
    " source_type INTEGER NOT NULL,"
    " custom_volume VARCHAR NOT NULL,"
    " schedule_content VARCHAR NOT NULL,"
    " retention_policy VARCHAR NOT NULL,"
    " include_boot_partition INTEGER NOT NULL,"
    " enable_app_aware_bkp INTEGER NOT NULL,"
    " enable_backup_external INTEGER NOT NULL,"
    " last_backup_success_time INTEGER NOT NULL,"
    " timezone INTEGER NOT NULL,"
    " schedule_setting_type INTEGER NOT NULL,"
    " bandwidth VARCHAR NOT NULL,"
    " enable_windows_working_state INTEGER NOT NULL,"
    " enable_shutdown_after_complete INTEGER NOT NULL,"
    " enable_wake_up INTEGER NOT NULL,"
    " pre_script_error INTEGER NOT NULL,"
    " pre_script_enabled INTEGER NOT NULL,"
    " pre_script_extension VARCHAR NOT NULL,"
    " post_script_error INTEGER NOT NULL,"
    " post_script_enabled INTEGER NOT NULL,"
    " post_script_extension VARCHAR NOT NULL,"
    " script_exec_mode INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS snapshot_table ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " main_account_id VARCHAR NOT NULL,"
    " version_id INTEGER DEFAULT 0,"
    " create_time INTEGER DEFAULT 0,"
    " error INTEGER DEFAULT 0,"
    " status VARCHAR NOT NULL,"
    " content TEXT DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS backup_restore_event_table ("
    " id INTEGER PRIMARY KEY ON CONFLICT REPLACE,"
    " context TEXT DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS device_table ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " mac_address VARCHAR NOT NULL,"
    " bios_uuid VARCHAR NOT NULL,"
    " disk_uuid VARCHAR NOT NULL,"
    " device_name VARCHAR NOT NULL,"
    " ip_address VARCHAR NOT NULL,"
    " agent_version VARCHAR NOT NULL,"
    " os_version VARCHAR NOT NULL);"
    "CREATE TABLE IF NOT EXISTS system_table ("
    " key VARCHAR PRIMARY KEY ON CONFLICT IGNORE,"
    " value VARCHAR NOT NULL);"
    "CREATE TABLE IF NOT EXISTS resume_info_table ("
    " keep_resume INTEGER NOT NULL,"
    " running_task_id INTEGER NOT NULL,"
    " delta_size TEXT NOT NULL,"
    " transfer_size TEXT NOT NULL,"
    " total_progress REAL NOT NULL,"
    " image_info_map TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS mac_cache_file_table ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " snapshot_id INTEGER NOT NULL,"
    " folder VARCHAR NOT NULL,"
    " file_path VARCHAR NOT NULL,"
    " md5 VARCHAR NOT NULL);"
    "CREATE TABLE IF NOT EXISTS dynamic_cache_table ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " version_uuid VARCHAR NOT NULL,"
    " image_uuid VARCHAR NOT NULL,"
    " image_seq VARCHAR NOT NULL,"
    " content TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS disk_snapshot_table ("
    " disk_uuid VARCHAR PRIMARY KEY ON CONFLICT REPLACE,"
    " disk_index INTEGER DEFAULT -1,"
    " last_snapshot_id INTEGER DEFAULT 0);"
    "INSERT OR IGNORE INTO system_table (key, value) VALUES ('release_version', '15');"
    "COMMIT;";

}  // namespace

int SystemDB::setBusyTimeoutForTesting(int ms) { return g_systemDbBusyTimeoutMs.exchange(ms); }

int SystemDB::initialize(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_db) {
    TOLV_LOG_INFO("SystemDB has been initialized (no-op)\n");
    return 0;
  }
  const int busyTimeoutMs = g_systemDbBusyTimeoutMs.load();
  sqlite3* db = korvi::db::openWithSchema("SystemDB", path, kSystemDbSchema, busyTimeoutMs);
  if (!db) return -1;
  m_db = db;
  m_db_path = path;
  TOLV_LOG_INFO("SystemDB has been initialized with location '%s'\n", path.c_str());
  sqlite3_busy_timeout(m_db, busyTimeoutMs);
  return 0;
}

void SystemDB::destroy() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_db) return;
  sqlite3_close(m_db);
  m_db = nullptr;
  m_db_path.clear();
  TOLV_LOG_INFO("SystemDB has been deinitialzed\n");
}
