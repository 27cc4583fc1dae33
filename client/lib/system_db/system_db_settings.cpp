#include <korvi-daemon/system_db/system_db.h>

#include <sqlite3.h>

#include <korvi-daemon/system_db/sqlite_file.h>
#include <tolvkit/log/log.h>

int SystemDB::setConfig(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("INSERT OR REPLACE INTO system_table values('%q', '%q');", name.c_str(), value.c_str());
  if (!sql) return -1;
  char* error = nullptr;
  const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &error);
  sqlite3_free(sql);
  if (rc != SQLITE_OK) {
    // SQLite gives no error text when it refuses a closed connection.
    TOLV_LOG_ERROR("sqlite3_exec failed: ret = %d [%s]\n", rc, error ? error : sqlite3_errstr(rc));
    sqlite3_free(error);
    return -1;
  }
  return 0;
}

int SystemDB::getConfig(const std::string& name, std::string& value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("SELECT value FROM system_table WHERE key = '%q';", name.c_str());
  if (!sql) return -1;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
  sqlite3_free(sql);
  int result = -1;
  if (rc != SQLITE_OK) {
    TOLV_LOG_ERROR("getLastBackupInfo: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(m_db), rc);
  } else if ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    value = sqlite3_column_string(stmt, 0);
    result = 0;
  } else if (rc == SQLITE_DONE) {
    value.clear();
    result = 0;
  } else {
    TOLV_LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  }
  sqlite3_finalize(stmt);
  return result;
}
