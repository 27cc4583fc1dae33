#include <korvi-daemon/log/log_db.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <json/reader.h>

#include <korvi-daemon/system_db/sqlite_file.h>
#include <tolvkit/log/log.h>

LogData::LogData() : event(Json::nullValue) { clear(); }

void LogData::clear() {
  id = 0;
  time = 0;
  type = 1000;
  event.clear();
}

sqlite3* LogDB::m_db = nullptr;
std::string LogDB::m_db_path;
std::mutex LogDB::m_mutex;

namespace {

std::atomic<int> g_logDbBusyTimeoutMs{korvi::db::kBusyTimeoutMs};

// The newest rows as last read. Every status request reads them and they change only when a row is
// written: by this connection (insertLog, clearLogs drop them) or by another one (the connection's
// data_version moves). Under LogDB's mutex, as the statements are.
struct KeptNewest {
  std::shared_ptr<const NewestLogs> logs;
  bool valid = false;
  sqlite3_int64 dataVersion = 0;
};
KeptNewest g_newest;
sqlite3_stmt* g_newestStatement = nullptr;
sqlite3_stmt* g_versionStatement = nullptr;

// Leaves the statement ready for its next use and holding no read of the database.
struct StatementReset {
  sqlite3_stmt* stmt;
  ~StatementReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

void finalizeStatements() {
  sqlite3_finalize(g_newestStatement);
  sqlite3_finalize(g_versionStatement);
  g_newestStatement = nullptr;
  g_versionStatement = nullptr;
  g_newest = KeptNewest();
}

// Compiles `sql` once per connection.
bool prepareOnce(sqlite3* db, sqlite3_stmt*& stmt, const char* sql) {
  if (stmt) return true;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) return true;
  TOLV_LOG_ERROR("sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db), rc);
  sqlite3_finalize(stmt);
  stmt = nullptr;
  return false;
}

// What other connections committed moves the value; std::nullopt when it cannot be read.
std::optional<sqlite3_int64> dataVersion() {
  const StatementReset reset{g_versionStatement};
  if (sqlite3_step(g_versionStatement) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(g_versionStatement, 0);
}

// Reads the newest 100 rows into g_newest; when the read fails part way (logged), the rows before the
// failure are kept but not valid for the next read.
void readNewest(sqlite3* db, std::optional<sqlite3_int64> version) {
  g_newest = KeptNewest();
  auto newest = std::make_shared<NewestLogs>();
  newest->rows.reserve(100);
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  sqlite3_stmt* stmt = g_newestStatement;
  const StatementReset reset{stmt};
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    LogData data;
    const sqlite3_int64 id = sqlite3_column_int64(stmt, 0);
    data.id = sqlite3_column_uint64(stmt, 0);
    data.type = sqlite3_column_int(stmt, 1);
    data.time = sqlite3_column_uint64(stmt, 3);
    std::string text = sqlite3_column_string(stmt, 2);
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &data.event, &errors)) {
      newest->unreadable.emplace(id, std::move(text));
      rc = SQLITE_DONE;
      break;
    }
    newest->rows.emplace_back(id, std::move(data));
  }
  newest->complete = rc == SQLITE_DONE;
  g_newest.logs = std::move(newest);
  if (rc != SQLITE_DONE) {
    TOLV_LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db));
    return;
  }
  g_newest.valid = version.has_value();
  g_newest.dataVersion = version.value_or(0);
}

const char* const kLogDbSchema =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS config_table ( \tkey \tVARCHAR PRIMARY KEY ON CONFLICT REPLACE, "
    "\tvalue \tVARCHAR DEFAULT '' );"
    "CREATE TABLE IF NOT EXISTS log_table (\tid\t\tINTEGER PRIMARY KEY AUTOINCREMENT, \ttype\tINTEGER DEFAULT 0, "
    "\tevent\tTEXT DEFAULT '', \ttime\tINTEGER DEFAULT 0);"
    "INSERT OR IGNORE INTO config_table (key, value) VALUES ('release_version', '1');COMMIT;";

}  // namespace

int LogDB::setBusyTimeoutForTesting(int ms) { return g_logDbBusyTimeoutMs.exchange(ms); }

int LogDB::initialize(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_db) {
    TOLV_LOG_INFO("LogDB has been initialized (no-op)\n");
    return 0;
  }
  const int busyTimeoutMs = g_logDbBusyTimeoutMs.load();
  sqlite3* db = korvi::db::openWithSchema("LogDB", path, kLogDbSchema, busyTimeoutMs);
  if (!db) return -1;
  m_db = db;
  m_db_path = path;
  TOLV_LOG_INFO("LogDB has been initialized with location '%s'\n", path.c_str());
  sqlite3_busy_timeout(m_db, busyTimeoutMs);
  return 0;
}

void LogDB::destroy() {
  if (!m_db) return;
  finalizeStatements();
  sqlite3_close(m_db);
  m_db = nullptr;
  m_db_path.clear();
  TOLV_LOG_INFO("LogDB has been deinitialzed\n");
}

int LogDB::clearLogs() {
  std::lock_guard<std::mutex> lock(m_mutex);
  g_newest.valid = false;
  const int rc = sqlite3_exec(m_db, "DELETE FROM log_table;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    TOLV_LOG_ERROR("clearLogs: sqlite3_exec failed (%d: %s)\n", rc, sqlite3_errmsg(m_db));
    return -1;
  }
  return 0;
}

int LogDB::insertLog(const LogData& data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  g_newest.valid = false;
  const std::string event = data.event.toStyledString();
  char* sql = sqlite3_mprintf(
      "BEGIN TRANSACTION;INSERT INTO log_table (type, event, time) VALUES (%d, '%q', %llu);"
      "DELETE FROM log_table WHERE id IN (SELECT id FROM log_table ORDER BY id DESC LIMIT -1 OFFSET 100);"
      "END TRANSACTION;",
      data.type, event.c_str(), static_cast<unsigned long long>(data.time));
  if (!sql) {
    TOLV_LOG_ERROR("insertLog: sqlite3_mprintf failed (%s)\n", sqlite3_errmsg(m_db));
    return -1;
  }
  const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
  sqlite3_free(sql);
  if (rc != SQLITE_OK) {
    TOLV_LOG_ERROR("insertLog: sqlite3_exec failed (%d: %s)\n", rc, sqlite3_errmsg(m_db));
    // A statement failing after BEGIN leaves the transaction, and the write lock, open on the
    // shared connection: every later insert would fail and other writers would wait.
    if (m_db && !sqlite3_get_autocommit(m_db)) {
      const int rollback = sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
      if (rollback != SQLITE_OK) {
        TOLV_LOG_ERROR("insertLog: rollback failed (%d: %s)\n", rollback, sqlite3_errmsg(m_db));
      }
    }
    return -1;
  }
  return 0;
}

int LogDB::dumpLogs(std::list<LogData>& logs, uint64_t id) {
  const std::shared_ptr<const NewestLogs> newest = newestLogs();
  if (!newest) return -1;
  size_t count = 0;
  const int result = rowsAbove(*newest, id, count);
  for (size_t i = 0; i < count; ++i) logs.push_back(newest->rows[i].second);
  return result;
}

std::shared_ptr<const NewestLogs> LogDB::newestLogs() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!prepareOnce(m_db, g_newestStatement,
                   "SELECT id, type, event, time FROM log_table ORDER BY id DESC LIMIT 100;") ||
      !prepareOnce(m_db, g_versionStatement, "PRAGMA data_version;")) {
    return nullptr;
  }
  const std::optional<sqlite3_int64> version = dataVersion();
  if (!g_newest.valid || version != g_newest.dataVersion) readNewest(m_db, version);
  return g_newest.logs;
}

int LogDB::rowsAbove(const NewestLogs& newest, uint64_t id, size_t& count) {
  // The rows above `id` among the newest 100 are the newest 100 above it. An id past the signed
  // range follows every row id, as the number it is.
  const bool aboveAll = id > static_cast<uint64_t>(INT64_MAX);
  const auto after = static_cast<sqlite3_int64>(id);
  count = 0;
  while (count < newest.rows.size() && !aboveAll && newest.rows[count].first > after) ++count;
  if (!newest.complete) return -1;
  if (count == newest.rows.size() && newest.unreadable && !aboveAll && newest.unreadable->first > after) {
    TOLV_LOG_ERROR("failed to parse log data '%s'\n", newest.unreadable->second.c_str());
    return -1;
  }
  return 0;
}

std::string LogDB::pragmaForTesting(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  char* sql = sqlite3_mprintf("PRAGMA \"%w\";", name.c_str());
  sqlite3_stmt* stmt = nullptr;
  std::string value;
  if (sql && sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_string(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_free(sql);
  return value;
}
