#include <korvi-daemon/system_db/sqlite_file.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <tolvkit/log/log.h>

namespace korvi::db {
namespace {

int openPrivate(const std::string& path, sqlite3** db, std::string& message) {
  *db = nullptr;
  // O_EXCL: an existing file keeps its mode; only a new one is made private.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    message = std::strerror(errno);
    return SQLITE_CANTOPEN;
  }
  const int rc = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix");
  if (rc != SQLITE_OK) {
    message = *db ? sqlite3_errmsg(*db) : sqlite3_errstr(rc);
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

}  // namespace korvi::db

std::string sqlite3_column_string(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

uint64_t sqlite3_column_uint64(sqlite3_stmt* stmt, int column) {
  return static_cast<uint64_t>(sqlite3_column_int64(stmt, column));
}
