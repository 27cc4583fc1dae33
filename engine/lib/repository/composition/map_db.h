// Shared plumbing of the file map and unlink map databases: how they are opened,
// their kept statements and their integrity check.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_db.h>
#include <tolvkit/scoped_resource/scoped_stmt.h>

namespace DedupEngine::mapdb {

// Every map database waits this long for a connection of another process.
inline constexpr int BUSY_TIMEOUT_MS = 360000;

// Opens an existing database read-only or read-write, never creating it.
std::unique_ptr<tolvkit::ScopedDb> open(const tolvkit::Path& path, bool readOnly);

// Creates a new database file and runs `sql` on it ("Error: empty db path" for an
// empty path; a failing statement raises the mapped "failed to exec[path][message]").
void create(const tolvkit::Path& path, const char* sql);
void create(const tolvkit::Path& path, const char* sql1, const char* sql2);

// "PRAGMA integrity_check;" (full) or "PRAGMA quick_check;": anything but "ok"
// raises DataCorrupt "database is malformed[path]".
void check(const tolvkit::ScopedDb& db, bool full);

// A statement prepared on first use and kept for the object's life.
class KeptStmt {
 public:
  explicit KeptStmt(const char* sql) : sql_(sql) {}
  tolvkit::ScopedStmt& get(const tolvkit::ScopedDb& db) {
    if (!stmt_) stmt_ = std::make_unique<tolvkit::ScopedStmt>(db, sql_);
    return *stmt_;
  }
  // Resets and binds afresh: every call starts from a clean statement.
  tolvkit::ScopedStmt& fresh(const tolvkit::ScopedDb& db) {
    tolvkit::ScopedStmt& stmt = get(db);
    sqlite3_reset(stmt.get());
    sqlite3_clear_bindings(stmt.get());
    return stmt;
  }

 private:
  const char* sql_;
  std::unique_ptr<tolvkit::ScopedStmt> stmt_;
};

// Resets a statement when the scope ends, also on the way out of a failure.
class ResetOnExit {
 public:
  explicit ResetOnExit(tolvkit::ScopedStmt& stmt) : stmt_(stmt) {}
  ~ResetOnExit() { sqlite3_reset(stmt_.get()); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  tolvkit::ScopedStmt& stmt_;
};

// The database's last error text, for messages.
inline const char* errmsg(const tolvkit::ScopedDb& db) { return sqlite3_errmsg(db.get()); }
inline std::string dbPath(const tolvkit::ScopedDb& db) { return db.getPath().posix_str(); }

}  // namespace DedupEngine::mapdb
