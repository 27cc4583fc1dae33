// What the daemon's two SQLite facades share: opening their files privately, and the column
// readers of their statements.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace korvi::db {

// SQLite's busy time-out of the daemon's connections: five minutes.
constexpr int kBusyTimeoutMs = 300000;

// Opens `path` read-write, creating it with mode 0600 first when missing (SQLite gives its
// journal and WAL files the database's mode, and the files hold secrets), on the "unix" VFS by
// name: the process default may be "unix-excl", which would lock the file for good. Returns
// SQLite's result; on failure `*db` is closed and null, and `message` holds the reason.
int openPrivate(const std::string& path, sqlite3** db, std::string& message);

}  // namespace korvi::db

// The column's text; "" for NULL.
std::string sqlite3_column_string(sqlite3_stmt* stmt, int column);
// The column's 64-bit integer reinterpreted as unsigned.
uint64_t sqlite3_column_uint64(sqlite3_stmt* stmt, int column);
