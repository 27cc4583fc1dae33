#include <korvi-daemon/system_db/system_db.h>

#include <sqlite3.h>

#include "system_db_exec.h"

int SystemDB::updateSnapshotStatus(int64_t id, const std::string& status) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("UPDATE snapshot_table SET status='%q' WHERE id = %lld;", status.c_str(),
                              static_cast<long long>(id));
  return korvi::db::execBuilt(m_db, "updateSnapshot", sql);
}

int SystemDB::removeSnapshot(int64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("DELETE FROM snapshot_table WHERE id = %lld;", static_cast<long long>(id));
  return korvi::db::execBuilt(m_db, "removeSnapshot", sql);
}

int SystemDB::removeSnapshotExcept(const std::string& mainAccountId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Quoted: an account id placed into the text as it stands would be read as SQL.
  char* sql = sqlite3_mprintf("DELETE FROM snapshot_table WHERE main_account_id != '%q';", mainAccountId.c_str());
  return korvi::db::execBuilt(m_db, "removeSnapshotExcept", sql);
}

int SystemDB::removeAllSnapshot() {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("DELETE FROM snapshot_table;");
  return korvi::db::execBuilt(m_db, "removeAllSnapshot", sql);
}
