#include <korvi-daemon/event_list/backup_restore_event.h>
#include <korvi-daemon/system_db/system_db.h>

#include <sqlite3.h>

#include <korvi-daemon/system_db/sqlite_file.h>
#include <tolvkit/log/log.h>

#include "system_db_exec.h"

int SystemDB::getBackupRestoreEventList(std::list<BackupRestoreEvent>& events) {
  std::lock_guard<std::mutex> lock(m_mutex);
  events.clear();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(m_db, "SELECT id, context FROM backup_restore_event_table", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    TOLV_LOG_ERROR("getBackupRestoreEventList: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(m_db), rc);
    sqlite3_finalize(stmt);
    return -1;
  }
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    BackupRestoreEvent event;
    // The id comes from the context, which always carries it.
    event.fromJsonString(sqlite3_column_string(stmt, 1));
    events.push_back(std::move(event));
  }
  const int result = rc == SQLITE_DONE ? 0 : -1;
  if (result != 0) TOLV_LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  sqlite3_finalize(stmt);
  return result;
}

int SystemDB::addBackupRestoreEvent(const BackupRestoreEvent& event) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::string context = event.toJsonString();
  char* sql = sqlite3_mprintf("INSERT OR REPLACE INTO backup_restore_event_table (id, context) VALUES (%llu, '%q');",
                              static_cast<unsigned long long>(event.id), context.c_str());
  return korvi::db::execBuilt(m_db, "addBackupRestoreEvent", sql);
}

int SystemDB::removeBackupRestoreEvent(const BackupRestoreEvent& event) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("DELETE FROM backup_restore_event_table WHERE id = %llu;",
                              static_cast<unsigned long long>(event.id));
  return korvi::db::execBuilt(m_db, "removeBackupRestoreEvent", sql);
}

int SystemDB::removeAllBackupRestoreEvent() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return korvi::db::execLogged(m_db, "removeAllBackupRestoreEvent", "DELETE FROM backup_restore_event_table; ");
}
