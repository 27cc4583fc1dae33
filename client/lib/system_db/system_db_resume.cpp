#include <korvi-daemon/system_db/resume_info.h>
#include <korvi-daemon/system_db/system_db.h>

#include <sqlite3.h>

#include <limits>

#include <json/value.h>

#include <korvi-daemon/system_db/sqlite_file.h>
#include <korvi-daemon/utility/json_utils.h>
#include <tolvkit/log/log.h>

#include "system_db_exec.h"

namespace {

constexpr uint64_t kAnyRunningTask = std::numeric_limits<uint64_t>::max();

// A stored JSON column as the records read it: damaged text that parses to something other
// than an object reads as null, so that a record never throws out of the facade.
Json::Value storedObject(const std::string& text) {
  Json::Value value = JsonUtils::FromString(text);
  return value.isObject() ? value : Json::Value();
}

std::string whereTask(uint64_t runningTaskId) {
  return "WHERE running_task_id = " + std::to_string(runningTaskId) + ";";
}

// The three JSON columns of a record, as stored.
struct ResumeColumns {
  explicit ResumeColumns(const ResumeInfo& info)
      : delta(JsonUtils::ToString(info.delta_upload.toJson())),
        transfer(JsonUtils::ToString(info.transfer.toJson())),
        images(JsonUtils::ToString(info.toImageInfoMapJson())) {}
  const std::string delta;
  const std::string transfer;
  const std::string images;
};

}  // namespace

int SystemDB::addResumeInfo(const ResumeInfo& info) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const ResumeColumns columns(info);
  char* sql = sqlite3_mprintf(
      "INSERT INTO resume_info_table (keep_resume, running_task_id,delta_size, transfer_size, total_progress, "
      "image_info_map) VALUES ('%d', '%llu', '%q', '%q', '%lf', '%q');",
      int(info.keep_resume), static_cast<unsigned long long>(info.running_task_id), columns.delta.c_str(),
      columns.transfer.c_str(), info.total_progress, columns.images.c_str());
  return korvi::db::execBuilt(m_db, "addResumeInfo", sql);
}

int SystemDB::hasResumeInfo(bool& exists, uint64_t runningTaskId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string sql = "SELECT COUNT(*) FROM resume_info_table ";
  sql += runningTaskId == kAnyRunningTask ? ";" : whereTask(runningTaskId);
  // A count always gives its one row.
  return korvi::db::readFirstRow(m_db, "hasResumeInfo", sql.c_str(),
                                 [&exists](sqlite3_stmt* stmt) { exists = sqlite3_column_int(stmt, 0) != 0; });
}

int SystemDB::getResumeInfo(uint64_t runningTaskId, ResumeInfo& info) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::string sql =
      "SELECT keep_resume, running_task_id, delta_size, transfer_size, total_progress, image_info_map FROM "
      "resume_info_table " +
      whereTask(runningTaskId);
  return korvi::db::readFirstRow(m_db, "getResumeInfo", sql.c_str(), [&info](sqlite3_stmt* stmt) {
    info.keep_resume = sqlite3_column_int(stmt, 0) != 0;
    info.running_task_id = sqlite3_column_uint64(stmt, 1);
    info.delta_upload.fromJson(storedObject(sqlite3_column_string(stmt, 2)));
    info.transfer.fromJson(storedObject(sqlite3_column_string(stmt, 3)));
    info.total_progress = sqlite3_column_double(stmt, 4);
    info.fromImageInfoMapJson(storedObject(sqlite3_column_string(stmt, 5)));
  });
}

int SystemDB::removeResumeInfo(uint64_t runningTaskId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::string sql = "DELETE FROM resume_info_table " + whereTask(runningTaskId);
  return korvi::db::execLogged(m_db, "removeResumeInfo", sql.c_str());
}

int SystemDB::removeAllResumeInfo() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return korvi::db::execLogged(m_db, "removeAllResumeInfo", "DELETE FROM resume_info_table;");
}

int SystemDB::updateResumeInfo(const ResumeInfo& info) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const ResumeColumns columns(info);
  char* sql = sqlite3_mprintf(
      "UPDATE resume_info_table SET delta_size = '%q', transfer_size = '%q', total_progress = '%lf', "
      "image_info_map = '%q' WHERE running_task_id = %llu;",
      columns.delta.c_str(), columns.transfer.c_str(), info.total_progress, columns.images.c_str(),
      static_cast<unsigned long long>(info.running_task_id));
  return korvi::db::execBuilt(m_db, "updateResumeInfo", sql);
}

int SystemDB::updateResumeImageInfoMap(const ResumeInfo& info) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const std::string images = JsonUtils::ToString(info.toImageInfoMapJson());
  char* sql = sqlite3_mprintf("UPDATE resume_info_table SET image_info_map = '%q' WHERE running_task_id = %llu;",
                              images.c_str(), static_cast<unsigned long long>(info.running_task_id));
  return korvi::db::execBuilt(m_db, "updateResumeImageInfoMap", sql);
}

int SystemDB::updateResumeProgressInfoInternal(uint64_t runningTaskId, const ProgressInfo& progress,
                                               const char* column) {
  const std::string json = JsonUtils::ToString(progress.toJson());
  char* sql = sqlite3_mprintf("UPDATE resume_info_table SET '%q' = '%q' WHERE running_task_id = %llu;", column,
                              json.c_str(), static_cast<unsigned long long>(runningTaskId));
  return korvi::db::execBuilt(m_db, "updateResumeProgressInfoInternal", sql);
}

int SystemDB::updateResumeDelta(uint64_t runningTaskId, const ProgressInfo& progress) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return updateResumeProgressInfoInternal(runningTaskId, progress, "delta_size");
}

int SystemDB::updateResumeTransfer(uint64_t runningTaskId, const ProgressInfo& progress) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return updateResumeProgressInfoInternal(runningTaskId, progress, "transfer_size");
}

int SystemDB::updateTotalProgress(uint64_t runningTaskId, double totalProgress) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("UPDATE resume_info_table SET total_progress = '%lf' WHERE running_task_id = %llu;",
                              totalProgress, static_cast<unsigned long long>(runningTaskId));
  return korvi::db::execBuilt(m_db, "updateTotalProgress", sql);
}
