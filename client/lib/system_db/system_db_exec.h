// Statement steps shared by the system database's table operations. The caller holds the
// SystemDB mutex. Each failure is logged once, under the operation's log name, and gives -1.
#pragma once

struct sqlite3;

namespace korvi::db {

// Runs a fixed text: "<logName>: sqlite3_exec failed (<code>: <message>)" on failure.
int execLogged(sqlite3* db, const char* logName, const char* sql);
// Runs and frees a text that sqlite3_mprintf built; null (it could not build it) logs
// "<logName>: sqlite3_mprintf failed (<message>)".
int execBuilt(sqlite3* db, const char* logName, char* sql);

// "BEGIN IMMEDIATE;" (waits up to the busy time-out for the write lock).
int beginImmediate(sqlite3* db);
// "COMMIT;", rolled back when the commit fails.
int commitOrRollback(sqlite3* db);
// "ROLLBACK;" after a failed statement; a failed rollback is logged too.
void rollback(sqlite3* db);

}  // namespace korvi::db
