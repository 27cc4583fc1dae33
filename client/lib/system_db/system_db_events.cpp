#include <korvi-daemon/system_db/backup_restore_event.h>
#include <korvi-daemon/system_db/system_db.h>

#include <sqlite3.h>

#include <korvi-daemon/system_db/sqlite_file.h>

#include "system_db_exec.h"

int SystemDB::getBackupRestoreEventList(std::list<BackupRestoreEvent>& events) {
  std::lock_guard<std::mutex> lock(m_mutex);
  events.clear();
  return korvi::db::readEachRow(m_db, "getBackupRestoreEventList",
                                "SELECT id, context FROM backup_restore_event_table ORDER BY id",
                                [&events](sqlite3_stmt* stmt) {
                                  // The id comes from the context, which always carries it.
                                  events.emplace_back().fromJsonString(sqlite3_column_string(stmt, 1));
                                });
}

int SystemDB::getLargestBackupRestoreEventId(uint64_t& id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return korvi::db::readFirstRow(
      m_db, "getLargestBackupRestoreEventId", "SELECT IFNULL(MAX(id), 0) FROM backup_restore_event_table",
      [&id](sqlite3_stmt* stmt) { id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0)); });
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
