// Test helper: a connection of its own to a database file that code under test also uses, to
// look at what it stored, to hold locks and to plant faults (triggers, damaged rows).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace korvi::testing {

class SqlitePeer {
 public:
  explicit SqlitePeer(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix"), SQLITE_OK)
        << path;
  }
  ~SqlitePeer() { sqlite3_close(db_); }
  SqlitePeer(const SqlitePeer&) = delete;
  SqlitePeer& operator=(const SqlitePeer&) = delete;

  // SQLite's result of running `sql`.
  int tryExec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  void exec(const std::string& sql) { EXPECT_EQ(tryExec(sql), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_); }

  // The rows of `sql`, each as its columns' texts joined by "|" (NULL as "<null>").
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> result;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += (i ? "|" : "") + (text ? std::string(reinterpret_cast<const char*>(text)) : std::string("<null>"));
      }
      result.push_back(row);
    }
    sqlite3_finalize(stmt);
    return result;
  }
  // The first column of the first row; "" when there is none.
  std::string value(const std::string& sql) {
    const auto all = rows(sql);
    return all.empty() ? std::string() : all.front().substr(0, all.front().find('|'));
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace korvi::testing
