// Test helpers that reach a map database with raw SQLite, around the classes under test.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace DedupEngine::testing {

// The exact schema of an empty file map database, as sqlite_master keeps it.
inline constexpr char kFileMapTableSql[] =
    "CREATE TABLE file_map (path TEXT PRIMARY KEY, crtime INTEGER, size INTEGER, stream_id INTEGER, "
    "session_id INTEGER, offset INTEGER, statistics TEXT, mtime INTEGER, mtime_nsec INTEGER, src TEXT, "
    "block INTEGER)";
inline constexpr char kFileMapDeleteListSql[] =
    "CREATE TABLE file_map_delete_list (path TEXT PRIMARY KEY, stream_id INTEGER, session_id INTEGER, "
    "offset INTEGER)";

class RawDb {
 public:
  explicit RawDb(const std::string& path, bool create = false) {
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      throw std::runtime_error("cannot open " + path);
    }
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string text = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  // Every row of the first column as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::vector<std::string> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      rows.push_back(sqlite3_column_type(stmt, 0) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(text));
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  std::string scalar(const std::string& sql) {
    const auto rows = column(sql);
    if (rows.size() != 1) throw std::runtime_error(sql + ": not one row");
    return rows[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// Rewrites `from` to `to` (same length) inside the b-tree page of `index`, leaving the
// table rows alone: the file stays readable and only a full integrity check notices.
inline void corruptIndexEntry(const std::string& path, const std::string& index, const std::string& from,
                              const std::string& to) {
  long long page = 0;
  long long pageSize = 0;
  {
    RawDb db(path);
    page = std::stoll(db.scalar("SELECT rootpage FROM sqlite_master WHERE name = '" + index + "';"));
    pageSize = std::stoll(db.scalar("PRAGMA page_size;"));
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t begin = static_cast<size_t>((page - 1) * pageSize);
  const size_t at = bytes.find(from, begin);
  if (from.size() != to.size() || at == std::string::npos || at + from.size() > begin + pageSize) {
    throw std::runtime_error("index entry not found");
  }
  file.seekp(static_cast<std::streamoff>(at));
  file.write(to.data(), static_cast<std::streamsize>(to.size()));
}

}  // namespace DedupEngine::testing
