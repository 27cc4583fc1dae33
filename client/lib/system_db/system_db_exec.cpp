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
