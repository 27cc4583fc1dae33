#include <korvi-daemon/system_db/sqlite_file.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvi::db {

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

}  // namespace korvi::db

std::string sqlite3_column_string(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

uint64_t sqlite3_column_uint64(sqlite3_stmt* stmt, int column) {
  return static_cast<uint64_t>(sqlite3_column_int64(stmt, column));
}
