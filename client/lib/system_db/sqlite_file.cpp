#include <korvi-daemon/system_db/sqlite_file.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include <tolvkit/fs/same_file.h>
#include <tolvkit/fs/trusted_file.h>
#include <tolvkit/log/log.h>

namespace korvi::db {
namespace {

int openPrivate(const std::string& path, sqlite3** db, std::string& message) {
  *db = nullptr;
  // Judged on a descriptor of its own, never through a link: a file another user put, chose or may write at the name
  // is never opened as the database. An existing file keeps its mode; only a new one is made private.
  const int fd = tolvkit::openTrustedFile(path, O_RDWR | O_CREAT, 0600, message);
  if (fd < 0) return SQLITE_CANTOPEN;
  int rc = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, "unix");
  if (rc != SQLITE_OK) {
    message = *db ? sqlite3_errmsg(*db) : sqlite3_errstr(rc);
  } else if (!tolvkit::nameLeadsTo(path, fd)) {
    rc = SQLITE_CANTOPEN;
    message = "the file was replaced while it was opened";
  }
  ::close(fd);
  if (rc != SQLITE_OK) {
    sqlite3_close(*db);
    *db = nullptr;
  }
  return rc;
}

}  // namespace

sqlite3* openWithSchema(const char* facade, const std::string& path, const char* schema, int busyTimeoutMs) {
  sqlite3* db = nullptr;
  std::string message;
  int rc = openPrivate(path, &db, message);
  if (rc != SQLITE_OK) {
    TOLV_LOG_ERROR("%s: Failed to open database at '%s'. [%d] %s\n", facade, path.c_str(), rc, message.c_str());
    return nullptr;
  }
  sqlite3_busy_timeout(db, busyTimeoutMs);
  rc = sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    TOLV_LOG_ERROR("%s: Failed to initialize database at '%s'. [%d] %s\n", facade, path.c_str(), rc,
                   sqlite3_errmsg(db));
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

int copyDatabase(const std::string& source, const std::string& target, const char* scrubSql) {
  sqlite3* from = nullptr;
  int rc = sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, "unix");
  if (rc != SQLITE_OK) {
    TOLV_LOG_ERROR("Failed to open database '%s' for a copy. [%d] %s\n", source.c_str(), rc, sqlite3_errstr(rc));
    sqlite3_close(from);
    return -1;
  }
  sqlite3_busy_timeout(from, kBusyTimeoutMs);
  const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    TOLV_LOG_ERROR("Failed to create database copy '%s', errno %d\n", target.c_str(), errno);
    sqlite3_close(from);
    return -1;
  }
  ::close(fd);
  sqlite3* to = nullptr;
  rc = sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, "unix");
  const char* step = "open";
  if (rc == SQLITE_OK) {
    step = "copy";
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (backup == nullptr) {
      rc = sqlite3_errcode(to);
    } else {
      rc = sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);
      rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
  }
  if (rc == SQLITE_OK && scrubSql != nullptr) {
    step = "scrub";
    // Without it the blanked values would stay readable in the freed parts of their pages.
    rc = sqlite3_exec(to, "PRAGMA secure_delete = ON;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(to, scrubSql, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    TOLV_LOG_ERROR("Failed to %s database copy '%s'. [%d] %s\n", step, target.c_str(), rc, sqlite3_errstr(rc));
  }
  sqlite3_close(to);
  sqlite3_close(from);
  if (rc != SQLITE_OK) {
    ::unlink(target.c_str());
    return -1;
  }
  return 0;
}

}  // namespace korvi::db

std::string sqlite3_column_string(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

uint64_t sqlite3_column_uint64(sqlite3_stmt* stmt, int column) {
  return static_cast<uint64_t>(sqlite3_column_int64(stmt, column));
}
