// Statement steps shared by the system database's table operations. The caller holds the
// SystemDB mutex. Each failure is logged once, under the operation's log name, and gives -1.
#pragma once

#include <functional>

struct sqlite3;
struct sqlite3_stmt;

namespace korvi::db {

// Runs a fixed text: "<logName>: sqlite3_exec failed (<code>: <message>)" on failure.
int execLogged(sqlite3* db, const char* logName, const char* sql);
// Runs and frees a text that sqlite3_mprintf built; null (it could not build it) logs
// "<logName>: sqlite3_mprintf failed (<message>)".
int execBuilt(sqlite3* db, const char* logName, char* sql);

// Reads the first row of `sql` with `row`: 0; -2 when there is none; -1 after a failed prepare
// ("<logName>: sqlite3_prepare_v2: <message> (<code>)") or step ("sqlite3_step: [<code>] <message>").
int readFirstRow(sqlite3* db, const char* logName, const char* sql, const std::function<void(sqlite3_stmt*)>& row);
// Reads every row of `sql` with `row`, in the order SQLite returns them: 0, or -1 as above
// (the rows read before a failed step stay read).
int readEachRow(sqlite3* db, const char* logName, const char* sql, const std::function<void(sqlite3_stmt*)>& row);

// "BEGIN IMMEDIATE;" (waits up to the busy time-out for the write lock).
int beginImmediate(sqlite3* db);
// "COMMIT;", rolled back when the commit fails.
int commitOrRollback(sqlite3* db);
// "ROLLBACK;" after a failed statement; a failed rollback is logged too.
void rollback(sqlite3* db);

}  // namespace korvi::db
