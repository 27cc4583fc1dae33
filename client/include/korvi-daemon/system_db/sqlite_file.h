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

// Opens `path` read-write on the "unix" VFS by name (the process default may be "unix-excl",
// which would keep the file locked for good), creating it with mode 0600 first when missing:
// SQLite gives its journal and WAL files the database's mode, and the files hold secrets. A link
// at `path` is never followed, and an existing file is used only when tolvkit::openTrustedFile
// takes it (a file only the effective user or root can have written, judged on a descriptor of
// it; a second name counts only in a folder of theirs alone). Then
// runs `schema` in one sqlite3_exec under the busy time-out `busyTimeoutMs`. The open
// connection, or null when either step failed: the failure is then logged as
// "<facade>: Failed to open database at '<path>'. [<code>] <message>" or the same with
// "initialize", and the connection is closed (a transaction the script began ends with it).
sqlite3* openWithSchema(const char* facade, const std::string& path, const char* schema, int busyTimeoutMs);

// A consistent copy of the database at `source` (SQLite's online backup, so a writer in another
// connection never leaves it half-written) in a new private file `target` (mode 0600; an existing
// file is refused), after which `scrubSql` (may be null) runs on the copy only, with deleted
// content overwritten. 0, or -1 after an
// error line naming the step; a failed copy is removed.
int copyDatabase(const std::string& source, const std::string& target, const char* scrubSql);

}  // namespace korvi::db

// The column's text; "" for NULL.
std::string sqlite3_column_string(sqlite3_stmt* stmt, int column);
// The column's 64-bit integer reinterpreted as unsigned.
uint64_t sqlite3_column_uint64(sqlite3_stmt* stmt, int column);
