#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include <korvi-daemon/system_db/sql_literal.h>

namespace {

using korvi::db::quotedInside;

// What SQLite reads back from the literal '<quotedInside(text)>'.
std::string readBack(const std::string& text) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const std::string sql = "SELECT '" + quotedInside(text) + "';";
  sqlite3_stmt* stmt = nullptr;
  std::string value = "<not read>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    value.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                 static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

TEST(SqlLiteralTest, DoublesEverySingleQuoteAndNothingElse) {
  EXPECT_EQ(quotedInside(""), "");
  EXPECT_EQ(quotedInside("plain/path"), "plain/path");
  EXPECT_EQ(quotedInside("it's"), "it''s");
  EXPECT_EQ(quotedInside("''"), "''''");
  EXPECT_EQ(quotedInside("'edge'"), "''edge''");
  EXPECT_EQ(quotedInside("e'u%s%d \"x\" \\"), "e''u%s%d \"x\" \\");
}

TEST(SqlLiteralTest, SqliteReadsTheOriginalTextBack) {
  for (const std::string text : {"", "it's", "''", "'; DROP TABLE t; --", "%q %s", "caf\xc3\xa9 '\xc3\xa9'"}) {
    EXPECT_EQ(readBack(text), text);
  }
}

}  // namespace
