#include "map_db.h"

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/db_error.h>

namespace DedupEngine::mapdb {

namespace {

void exec(const tolvkit::ScopedDb& db, const char* sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db.get(), sql, nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string text = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    TOLV_THROW_DB(rc, "failed to exec[%s][%s]", dbPath(db).c_str(), text.c_str());
  }
}

tolvkit::ScopedDb createFile(const tolvkit::Path& path) {
  if (path.posix_str().empty()) TOLV_THROW(tolvkit::exception::InvalidArgument, "Error: empty db path");
  return tolvkit::ScopedDb(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, BUSY_TIMEOUT_MS);
}

}  // namespace

std::unique_ptr<tolvkit::ScopedDb> open(const tolvkit::Path& path, bool readOnly) {
  return std::make_unique<tolvkit::ScopedDb>(path, readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE,
                                             BUSY_TIMEOUT_MS);
}

void create(const tolvkit::Path& path, const char* sql) {
  const tolvkit::ScopedDb db = createFile(path);
  exec(db, sql);
}

void create(const tolvkit::Path& path, const char* sql1, const char* sql2) {
  const tolvkit::ScopedDb db = createFile(path);
  exec(db, sql1);
  exec(db, sql2);
}

void check(const tolvkit::ScopedDb& db, bool full) {
  tolvkit::ScopedStmt stmt(db, full ? "PRAGMA integrity_check;" : "PRAGMA quick_check;");
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) {
    TOLV_THROW_DB(rc, "failed to exec[%s][%s]", errmsg(db), dbPath(db).c_str());
  }
  // Any other answer is SQLite's list of problems.
  if (sqlite3_column_type(stmt.get(), 0) != SQLITE_TEXT || stmt.getText(0) != "ok") {
    TOLV_THROW(tolvkit::exception::DataCorrupt, "database is malformed[%s]", dbPath(db).c_str());
  }
}

}  // namespace DedupEngine::mapdb
