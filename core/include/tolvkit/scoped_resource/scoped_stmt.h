// One prepared statement on a ScopedDb, finalized with the object.
#pragma once

#include <string>

struct sqlite3_stmt;

namespace tolvkit {

class ScopedDb;

class ScopedStmt {
 public:
  // The connection must outlive the statement. A failed prepare raises through
  // throwDbError "failed to prepare[<sql>][<db path>]".
  ScopedStmt(const ScopedDb& db, const std::string& sql);
  // Finalizes; a failure is logged unless an exception is unwinding, never raised.
  ~ScopedStmt();
  ScopedStmt(const ScopedStmt&) = delete;
  ScopedStmt& operator=(const ScopedStmt&) = delete;

  // Parameters count from 1. Text is copied by SQLite and may hold any bytes.
  void bindText(int index, const std::string& value);
  void bindInt(int index, int value);
  void bindInt64(int index, long long value);

  // Result columns count from 0. No conversion is made: a column of another type
  // (NULL included) raises Exception "Column type mismatch[...]"; test isNULL first.
  std::string getText(int column) const;
  int getInt(int column) const;
  long long getInt64(int column) const;
  bool isNULL(int column) const;

  sqlite3_stmt* get() const { return stmt_; }

 private:
  const ScopedDb& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace tolvkit
