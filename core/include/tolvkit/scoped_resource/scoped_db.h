// One SQLite connection, owned for the object's life.
//
// Every connection of the process runs on SQLite's "unix-excl" VFS (the constructor
// makes it the process default): a connection that has touched the file keeps its
// lock until it closes, so only one process works on a database at a time. Callers
// step statements and run further SQL with SQLite's own calls on get(), and report
// their own failures through throwDbError (tolvkit/exception/db_error.h).
#pragma once

#include <set>
#include <string>

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_stmt.h>
#include <tolvkit/scoped_resource/scoped_transaction.h>

struct sqlite3;

namespace tolvkit {

class ScopedDb {
 public:
  // `flags` as sqlite3_open_v2 takes them; `busyTimeoutMs` goes to sqlite3_busy_timeout.
  // An empty path or a missing "unix-excl" VFS raises InvalidArgument; a failed open
  // raises the class throwDbError maps the result to (FileNotExist for a missing folder).
  ScopedDb(const Path& path, int flags, int busyTimeoutMs);
  // Closes the connection; a failure (statements still alive) is logged, never raised.
  virtual ~ScopedDb();
  ScopedDb(const ScopedDb&) = delete;
  ScopedDb& operator=(const ScopedDb&) = delete;

  // Column names of `table`; empty when there is no such table. The name is bound as
  // a value, so it never becomes SQL text.
  std::set<std::string> getColumn(const std::string& table) const;
  ScopedStmt prepare(const std::string& sql) const;
  // A transaction already begun in `mode`.
  ScopedTransaction begin(TransactionMode mode) const;

  sqlite3* get() const { return handle_; }
  const Path& getPath() const { return path_; }

 private:
  Path path_;
  sqlite3* handle_ = nullptr;
};

}  // namespace tolvkit
