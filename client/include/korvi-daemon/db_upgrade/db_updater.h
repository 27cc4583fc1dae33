// The start-up schema upgrade of the system and log databases, and the period checker beside it.
#pragma once

#include <cstdint>
#include <string>

#include <korvi-daemon/db_upgrade/db_updater_steps.h>

// Upgrades "system-db.sqlite" and "log-db.sqlite" of the working space on ".bak" copies and renames
// the copies back only when every step succeeded; a failure leaves the live files as they were.
// A database file without tables (a first start that ended early) is treated as a new one.
// Publishes "updating", then "running" or "update_error" in "service-status". Runs on one thread
// before either database's facade opens its file. Holds no state.
class DBUpdater {
 public:
  // The daemon's working space (Paths) and the desktop app's socket.
  DBUpdater();
  explicit DBUpdater(std::string workingSpace, std::string uiSocketPath = kUiSocketPath);
  // 0 when the databases are ready (upgraded, current, absent or without tables), -1 on any failure.
  int update();

 private:
  std::string m_workingSpace;
  std::string m_uiSocketPath;
};

// Replaces "service-status" in `workingSpace` with a new file (mode 0644) holding `status` (no line
// end), renamed onto the name: what held it is never written. Nothing is reported: on a failure the
// old file is left alone.
void writeServiceStatus(const std::string& workingSpace, const std::string& status);

// Copies a database with its "-shm"/"-wal" side files to `copy` (removing a leftover copy first),
// after folding a hot journal and the write-ahead log into the file: 0 or -1.
int BackupDB(const std::string& database, const std::string& copy);
// Renames the copy's file set over the database's, then removes side files of the database that
// the copy lacked, so an old write-ahead log is never replayed into the new file: 0 or -1.
int RenameDB(const std::string& copy, const std::string& database);
// Removes the file and its side files; results are not looked at.
void CleanupDB(const std::string& database);

// Fires once per window of `period` seconds aligned to whole multiples since the epoch; a period
// of 0 always fires. Reads the time seam. One thread only.
class TimeoutChecker {
 public:
  explicit TimeoutChecker(int period) : m_period(period) {}
  bool check();
  // The next check() fires.
  void setAsTimeout() { m_start = 0; }

 private:
  int64_t m_period;
  int64_t m_start = 0;
};
