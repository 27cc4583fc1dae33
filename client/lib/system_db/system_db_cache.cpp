#include <korvi-daemon/system_db/system_db.h>
#include <korvi-daemon/system_db/system_db_data.h>

#include <sqlite3.h>

#include <functional>
#include <sstream>

#include <json/value.h>

#include <korvi-daemon/system_db/sql_literal.h>
#include <korvi-daemon/system_db/sqlite_file.h>
#include <korvi-daemon/utility/json_utils.h>
#include <tolvkit/log/log.h>

#include "system_db_exec.h"

namespace {

// Runs one statement per element inside "BEGIN IMMEDIATE;" ... "COMMIT;"; the first that
// cannot be built or fails rolls every change of the batch back.
template <class Element>
int runCacheBatch(sqlite3* db, const char* logName, const std::vector<Element>& elements,
                  const std::function<char*(const Element&)>& build) {
  if (korvi::db::beginImmediate(db) != 0) return -1;
  for (const auto& element : elements) {
    if (korvi::db::execBuilt(db, logName, build(element)) != 0) {
      korvi::db::rollback(db);
      return -1;
    }
  }
  return korvi::db::commitOrRollback(db);
}

}  // namespace

int SystemDB::getMacCacheFile(uint64_t snapshotId, const std::string& folder, std::string filePath,
                              std::vector<MacCacheInfo>& files) {
  std::lock_guard<std::mutex> lock(m_mutex);
  files.clear();
  std::ostringstream filter;
  filter << " WHERE 1 ";
  if (snapshotId != 0) filter << " AND snapshot_id = " << snapshotId;
  if (!folder.empty()) filter << " AND folder = '" << korvi::db::quotedInside(folder) << "' ";
  if (!filePath.empty()) filter << " AND file_path = '" << korvi::db::quotedInside(filePath) << "' ";
  filter << " ORDER BY id ASC;";
  char* sql = sqlite3_mprintf("SELECT * FROM mac_cache_file_table %s", filter.str().c_str());
  if (!sql) {
    TOLV_LOG_ERROR("getMacCacheFile: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(m_db), SQLITE_NOMEM);
    return -1;
  }
  const int result = korvi::db::readEachRow(m_db, "getMacCacheFile", sql, [&files](sqlite3_stmt* stmt) {
    MacCacheInfo& file = files.emplace_back();
    file.id = sqlite3_column_uint64(stmt, 0);
    file.snapshot_id = sqlite3_column_uint64(stmt, 1);
    file.folder = sqlite3_column_string(stmt, 2);
    file.file_path = sqlite3_column_string(stmt, 3);
    file.md5 = sqlite3_column_string(stmt, 4);
  });
  sqlite3_free(sql);
  return result;
}

int SystemDB::addMacCacheFile(const std::vector<MacCacheInfo>& files) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return runCacheBatch<MacCacheInfo>(m_db, "setMacCacheFile", files, [](const MacCacheInfo& file) {
    return sqlite3_mprintf(
        "INSERT INTO mac_cache_file_table (snapshot_id, folder, file_path, md5) VALUES (%llu, '%q', '%q', '%q');",
        static_cast<unsigned long long>(file.snapshot_id), file.folder.c_str(), file.file_path.c_str(),
        file.md5.c_str());
  });
}

int SystemDB::removeMacCacheFile(const std::vector<MacCacheInfo>& files) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return runCacheBatch<MacCacheInfo>(m_db, "removeCacheFile", files, [](const MacCacheInfo& file) {
    return sqlite3_mprintf("DELETE FROM mac_cache_file_table WHERE id = %llu;",
                           static_cast<unsigned long long>(file.id));
  });
}

int SystemDB::removeMacCacheFolder(const std::vector<std::string>& folders) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return runCacheBatch<std::string>(m_db, "removeMacCacheFolder", folders, [](const std::string& folder) {
    return sqlite3_mprintf("DELETE FROM mac_cache_file_table WHERE folder = '%q';", folder.c_str());
  });
}

int SystemDB::updateMacCacheFile(const std::string& folder, const std::string& filePath, const std::string& md5) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("UPDATE mac_cache_file_table SET md5 = '%q' where folder = '%q' AND file_path = '%q';",
                              md5.c_str(), folder.c_str(), filePath.c_str());
  return korvi::db::execBuilt(m_db, "updateMacCache", sql);
}

int SystemDB::removeNotBaseCacheFolder(uint64_t snapshotId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("DELETE FROM mac_cache_file_table WHERE snapshot_id != %llu;",
                              static_cast<unsigned long long>(snapshotId));
  return korvi::db::execBuilt(m_db, "removeNotBaseCacheFolder", sql);
}

int SystemDB::clearMacCacheFile() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return korvi::db::execLogged(m_db, "clearMacCacheFile", "DELETE FROM mac_cache_file_table;");
}

int SystemDB::removeMacCacheEntry() {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("DELETE FROM system_table WHERE key in ('%q', '%q', '%q');", "cache_volume_uuid",
                              "cache_volume_id", "cache_volume_mount_path");
  return korvi::db::execBuilt(m_db, "removeMacCacheEntry", sql);
}

int SystemDB::insertDynamicCacheRecord(const std::string& versionUuid, const std::string& imageUuid,
                                       const std::string& imageSeq, const std::string& content) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf(
      "INSERT INTO dynamic_cache_table (version_uuid, image_uuid, image_seq, content) VALUES ('%q','%q','%q','%q');",
      versionUuid.c_str(), imageUuid.c_str(), imageSeq.c_str(), content.c_str());
  return korvi::db::execBuilt(m_db, "insertDynamicCache", sql);
}

int SystemDB::getDynamicCacheList(const std::string& imageUuid, std::vector<Json::Value>& contents) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("SELECT content FROM dynamic_cache_table WHERE image_uuid = '%q'; ", imageUuid.c_str());
  if (!sql) {
    TOLV_LOG_ERROR("getDynamicCacheList: sqlite3_mprintf failed (%s)\n", sqlite3_errmsg(m_db));
    return -1;
  }
  const int result = korvi::db::readEachRow(m_db, "getDynamicCacheList", sql, [&contents](sqlite3_stmt* stmt) {
    contents.push_back(JsonUtils::FromString(sqlite3_column_string(stmt, 0)));
  });
  sqlite3_free(sql);
  return result;
}

int SystemDB::checkAndRotateDynamicCacheRecord(const std::string& imageUuid) {
  std::lock_guard<std::mutex> lock(m_mutex);
  static const char* const kLogName = "checkAndRotateDynamicCacheRecord";
  char* sql = sqlite3_mprintf("SELECT count(*) FROM dynamic_cache_table where image_uuid = '%q'; ", imageUuid.c_str());
  if (!sql) {
    TOLV_LOG_ERROR("%s: sqlite3_mprintf failed (%s)\n", kLogName, sqlite3_errmsg(m_db));
    return -1;
  }
  int count = 0;
  const int counted = korvi::db::readFirstRow(m_db, kLogName, sql,
                                              [&count](sqlite3_stmt* stmt) { count = sqlite3_column_int(stmt, 0); });
  sqlite3_free(sql);
  if (counted != 0) return -1;
  if (count < 5) return 0;
  sql = sqlite3_mprintf(
      "DELETE FROM dynamic_cache_table WHERE id = (SELECT MIN(id) FROM dynamic_cache_table where image_uuid = '%q'); ",
      imageUuid.c_str());
  return korvi::db::execBuilt(m_db, kLogName, sql);
}
