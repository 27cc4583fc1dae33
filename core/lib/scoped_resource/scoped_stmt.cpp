/*
 * Owns one prepared SQLite statement: the constructor compiles it, the bind methods fill its
 * parameters, the getters read the current row, and the destructor finalizes it. Failures are
 * thrown with the SQL and database path, except in the destructor, which logs. The connection must
 * still be open when the statement is destroyed.
 */
#include <tolvkit/scoped_resource/scoped_stmt.h>

#include <sqlite3.h>

#include <exception>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/db_error.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/scoped_db.h>

namespace tolvkit {

namespace {
// SQL that is empty or only a comment prepares to a null statement, for which sqlite3_sql returns
// null; building a std::string from that would be undefined.
const char* sqlText(sqlite3_stmt* stmt) {
  const char* text = sqlite3_sql(stmt);
  return text ? text : "";
}
}  // namespace

ScopedStmt::ScopedStmt(const ScopedDb& db, const std::string& sql) : db_(db) {
  // The null tail argument means text after the first statement is ignored.
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    TOLV_THROW_DB(sqlite3_errcode(db_.get()), "failed to prepare[%s][%s]", sql.c_str(),
                  db_.getPath().posix_str().c_str());
  }
}

ScopedStmt::~ScopedStmt() {
  // Copied first, because the text belongs to the statement and is freed with it.
  const std::string sql = sqlText(stmt_);
  // finalize repeats the error of the last failed step; while unwinding that error is
  // already on its way to the caller.
  if (sqlite3_finalize(stmt_) != SQLITE_OK && std::uncaught_exceptions() == 0) {
    TOLV_LOG_ERROR("failed to finalize[%s][%s][%s]", sql.c_str(), sqlite3_errmsg(db_.get()),
                   db_.getPath().posix_str().c_str());
  }
}

// Parameter indexes start at 1, column indexes at 0. SQLITE_TRANSIENT makes SQLite copy the bytes,
// so value may go away after the call.
void ScopedStmt::bindText(int index, const std::string& value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    TOLV_THROW_DB(sqlite3_errcode(db_.get()), "failed to bind text[%s][%s]", sqlText(stmt_),
                  db_.getPath().posix_str().c_str());
  }
}

void ScopedStmt::bindInt(int index, int value) {
  if (sqlite3_bind_int(stmt_, index, value) != SQLITE_OK) {
    TOLV_THROW_DB(sqlite3_errcode(db_.get()), "failed to bind int[%s][%s]", sqlText(stmt_),
                  db_.getPath().posix_str().c_str());
  }
}

void ScopedStmt::bindInt64(int index, long long value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    TOLV_THROW_DB(sqlite3_errcode(db_.get()), "failed to bind int64[%s][%s]", sqlText(stmt_),
                  db_.getPath().posix_str().c_str());
  }
}

// SQLite would silently convert, reading NULL as 0, so a mismatch throws instead. Test nullable
// columns with isNULL() first.
#define TOLV_REQUIRE_COLUMN_TYPE(column, type)                                                       \
  do {                                                                                               \
    if (sqlite3_column_type(stmt_, (column)) != (type)) {                                            \
      TOLV_THROW(exception::Exception, "Column type mismatch[%d][%s][%s]", (column), sqlText(stmt_), \
                 db_.getPath().posix_str().c_str());                                                 \
    }                                                                                                \
  } while (0)

std::string ScopedStmt::getText(int column) const {
  TOLV_REQUIRE_COLUMN_TYPE(column, SQLITE_TEXT);
  // Text is fetched before its size: the fetch may convert to UTF-8, and the count must describe
  // the converted bytes.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  const int bytes = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr || bytes <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
}

int ScopedStmt::getInt(int column) const {
  TOLV_REQUIRE_COLUMN_TYPE(column, SQLITE_INTEGER);
  return sqlite3_column_int(stmt_, column);
}

long long ScopedStmt::getInt64(int column) const {
  TOLV_REQUIRE_COLUMN_TYPE(column, SQLITE_INTEGER);
  return sqlite3_column_int64(stmt_, column);
}

bool ScopedStmt::isNULL(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

}  // namespace tolvkit
