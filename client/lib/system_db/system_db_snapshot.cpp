#include <korvi-daemon/system_db/system_db.h>

#include <sqlite3.h>

#include <korvi-daemon/system_db/snapshot_info.h>
#include <korvi-daemon/system_db/sql_literal.h>
#include <korvi-daemon/system_db/sqlite_file.h>
#include <tolvkit/log/log.h>

#include "system_db_exec.h"

namespace {

constexpr const char* kSnapshotColumns =
    "SELECT id, main_account_id, version_id, create_time, error, status, content FROM snapshot_table";

// Columns 0 to 5 of a kSnapshotColumns row over the record; column 6 through the content reader.
void readSnapshotRow(sqlite3_stmt* stmt, SnapshotInfo& snapshot) {
  snapshot.id = sqlite3_column_int64(stmt, 0);
  snapshot.main_account_id = sqlite3_column_string(stmt, 1);
  snapshot.version_id = sqlite3_column_int64(stmt, 2);
  snapshot.create_time = sqlite3_column_int(stmt, 3);
  snapshot.error = static_cast<SnapshotInfo::SnapshotError>(sqlite3_column_int(stmt, 4));
  snapshot.status = sqlite3_column_string(stmt, 5);
  snapshot.fromContentString(sqlite3_column_string(stmt, 6));
}

}  // namespace

int SystemDB::getSnapshotList(const std::string& mainAccountId, std::vector<SnapshotInfo>& snapshots) {
  std::lock_guard<std::mutex> lock(m_mutex);
  snapshots.clear();
  std::string filter = " WHERE 1 ";
  if (!mainAccountId.empty()) filter += " AND main_account_id = '" + korvi::db::quotedInside(mainAccountId) + "' ";
  char* sql = sqlite3_mprintf("%s %s; ", kSnapshotColumns, filter.c_str());
  if (!sql) {
    TOLV_LOG_ERROR("getSnapshotList: sqlite3_mprintf failed (%s)\n", sqlite3_errmsg(m_db));
    return -1;
  }
  const int result = korvi::db::readEachRow(m_db, "getSnapshotList", sql, [&snapshots](sqlite3_stmt* stmt) {
    SnapshotInfo snapshot;
    readSnapshotRow(stmt, snapshot);
    snapshots.push_back(std::move(snapshot));
  });
  sqlite3_free(sql);
  return result;
}

int SystemDB::getSnapshotByID(int64_t id, SnapshotInfo& snapshot) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("%s WHERE id = %lld; ", kSnapshotColumns, static_cast<long long>(id));
  if (!sql) {
    TOLV_LOG_ERROR("getSnapshotByID: sqlite3_mprintf failed (%s)\n", sqlite3_errmsg(m_db));
    return -1;
  }
  int result = korvi::db::readFirstRow(m_db, "getSnapshotByID", sql,
                                       [&snapshot](sqlite3_stmt* stmt) { readSnapshotRow(stmt, snapshot); });
  sqlite3_free(sql);
  if (result == -2) {
    snapshot.clear();
    result = 0;
  }
  return result;
}

int SystemDB::addSnapshot(const SnapshotInfo& snapshot, int64_t& id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::string content = snapshot.toContentString();
  char* sql = sqlite3_mprintf(
      "INSERT INTO snapshot_table (main_account_id, version_id, create_time, error, status, content) "
      "VALUES ('%q', %lld, %d, %d, '%q', '%q');",
      snapshot.main_account_id.c_str(), static_cast<long long>(snapshot.version_id), snapshot.create_time,
      static_cast<int>(snapshot.error), snapshot.status.c_str(), content.c_str());
  if (korvi::db::execBuilt(m_db, "addSnapshot", sql) != 0) return -1;
  // Still under the mutex, so the id is that of this insert.
  id = sqlite3_last_insert_rowid(m_db);
  return 0;
}

int SystemDB::updateSnapshot(const SnapshotInfo& snapshot) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::string content = snapshot.toContentString();
  char* sql = sqlite3_mprintf(
      "UPDATE snapshot_table SET main_account_id='%q', version_id=%lld, create_time=%d, error=%d, status='%q', "
      "content='%q' WHERE id = %lld;",
      snapshot.main_account_id.c_str(), static_cast<long long>(snapshot.version_id), snapshot.create_time,
      static_cast<int>(snapshot.error), snapshot.status.c_str(), content.c_str(), static_cast<long long>(snapshot.id));
  return korvi::db::execBuilt(m_db, "updateSnapshot", sql);
}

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
