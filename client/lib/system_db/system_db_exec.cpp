#include "system_db_exec.h"

#include <sqlite3.h>

#include <tolvkit/log/log.h>

namespace korvi::db {

int execLogged(sqlite3* db, const char* logName, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    TOLV_LOG_ERROR("%s: sqlite3_exec failed (%d: %s)\n", logName, rc, sqlite3_errmsg(db));
    return -1;
  }
  return 0;
}

int execBuilt(sqlite3* db, const char* logName, char* sql) {
  if (!sql) {
    TOLV_LOG_ERROR("%s: sqlite3_mprintf failed (%s)\n", logName, sqlite3_errmsg(db));
    return -1;
  }
  const int result = execLogged(db, logName, sql);
  sqlite3_free(sql);
  return result;
}

namespace {

sqlite3_stmt* prepareLogged(sqlite3* db, const char* logName, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) return stmt;
  TOLV_LOG_ERROR("%s: sqlite3_prepare_v2: %s (%d)\n", logName, sqlite3_errmsg(db), rc);
  sqlite3_finalize(stmt);
  return nullptr;
}

}  // namespace

int readFirstRow(sqlite3* db, const char* logName, const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3_stmt* stmt = prepareLogged(db, logName, sql);
  if (!stmt) return -1;
  const int rc = sqlite3_step(stmt);
  int result = -2;
  if (rc == SQLITE_ROW) {
    row(stmt);
    result = 0;
  } else if (rc != SQLITE_DONE) {
    TOLV_LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db));
    result = -1;
  }
  sqlite3_finalize(stmt);
  return result;
}

int readEachRow(sqlite3* db, const char* logName, const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3_stmt* stmt = prepareLogged(db, logName, sql);
  if (!stmt) return -1;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
  const int result = rc == SQLITE_DONE ? 0 : -1;
  if (result != 0) TOLV_LOG_ERROR("sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  return result;
}

int beginImmediate(sqlite3* db) {
  const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    TOLV_LOG_ERROR("Begin immediate a transation failed (%d: %s)\n", rc, sqlite3_errmsg(db));
    return -1;
  }
  return 0;
}

int commitOrRollback(sqlite3* db) {
  const int rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    TOLV_LOG_ERROR("Commit a transation failed (%d: %s)\n", rc, sqlite3_errmsg(db));
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return -1;
  }
  return 0;
}

void rollback(sqlite3* db) {
  const int rc = sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) TOLV_LOG_ERROR("Rollback a transation failed (%d: %s)\n", rc, sqlite3_errmsg(db));
}

}  // namespace korvi::db
