/*
 * Opens a SQLite connection through the unix-excl VFS, closes it on destruction, and creates the
 * statements and transactions that run on it. Statements should be finalized before the connection
 * goes, or the first close is refused. A failed open releases the handle and raises an error built
 * from SQLite's result code and errno.
 */
#include <tolvkit/scoped_resource/scoped_db.h>

#include <sqlite3.h>

#include <cerrno>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/db_error.h>
#include <tolvkit/log/log.h>

namespace tolvkit {

namespace {
constexpr const char* kExclusiveVfs = "unix-excl";
}

ScopedDb::ScopedDb(const Path& path, int flags, int busyTimeoutMs) : path_(path) {
  if (path_.posix_str().empty()) TOLV_THROW(exception::InvalidArgument, "Error: empty db path");
  sqlite3_vfs* vfs = sqlite3_vfs_find(kExclusiveVfs);
  if (vfs == nullptr) TOLV_THROW(exception::InvalidArgument, "sqlite vfs[%s] is not exist", kExclusiveVfs);
  // The 1 makes this VFS the default for the whole process, so later opens that name no VFS use it
  // too.
  sqlite3_vfs_register(vfs, 1);

  const int rc = sqlite3_open_v2(path_.posix_str().c_str(), &handle_, flags, kExclusiveVfs);
  if (rc != SQLITE_OK) {
    // SQLite hands back a connection even when opening fails; the errno it left decides the class.
    const int err = errno;
    sqlite3_close(handle_);
    handle_ = nullptr;
    errno = err;
    TOLV_THROW_DB(rc, "failed to open[%s]", path_.posix_str().c_str());
  }
  sqlite3_busy_timeout(handle_, busyTimeoutMs);
}

ScopedDb::~ScopedDb() {
  if (sqlite3_close(handle_) != SQLITE_OK) {
    TOLV_LOG_ERROR("failed to close DB[%s][%s]", path_.posix_str().c_str(), sqlite3_errmsg(handle_));
    // Released once its last statement is finalized instead of leaking.
    sqlite3_close_v2(handle_);
  }
}

std::set<std::string> ScopedDb::getColumn(const std::string& table) const {
  ScopedStmt stmt(*this, "SELECT name FROM pragma_table_info(?1);");
  stmt.bindText(1, table);
  std::set<std::string> names;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) names.insert(stmt.getText(0));
  return names;
}

ScopedStmt ScopedDb::prepare(const std::string& sql) const { return ScopedStmt(*this, sql); }

ScopedTransaction ScopedDb::begin(TransactionMode mode) const { return ScopedTransaction(*this, mode); }

}  // namespace tolvkit
