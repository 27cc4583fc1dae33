#include <korvi-daemon/db_upgrade/db_updater.h>

#include <sys/stat.h>

#include <sqlite3.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/utility/paths.h>
#include <korvi-daemon/utility/utility.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/fs/fd_io.h>
#include <tolvkit/scoped_resource/scoped_atomic_fd.h>
#include <tolvkit/time/time.h>
#include "updater_log.h"

namespace {

const char* const kDbFileSetSuffixes[] = {"", "-shm", "-wal"};

// 1 exists, 0 missing, -1 cannot tell (logged).
int upgradePathState(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0) return 1;
  if (errno == ENOENT) return 0;
  UPDATER_LOG_ERROR("access path '%s' fail, errno %d\n", path.c_str(), errno);
  return -1;
}

int checkExistenceAndCopy(const std::string& source, const std::string& target) {
  const int present = upgradePathState(source);
  if (present <= 0) return present;
  if (AgentBackup::copyFile(source, target, false) < 0) {
    UPDATER_LOG_ERROR("Failed to backup file '%s' -> '%s'\n", source.c_str(), target.c_str());
    return -1;
  }
  return 0;
}

int checkExistenceAndRename(const std::string& source, const std::string& target) {
  const int present = upgradePathState(source);
  if (present <= 0) return present;
  if (::rename(source.c_str(), target.c_str()) < 0) {
    UPDATER_LOG_ERROR("Failed to rename '%s' -> '%s' (%x)\n", source.c_str(), target.c_str(), errno);
    return -1;
  }
  return 0;
}

// Rolls a hot journal back and folds the write-ahead log into the file, so that the file alone
// holds every committed row and no side file of the old file can be replayed into a new one.
int settleDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, "unix");
  if (rc == SQLITE_OK) {
    // Reading takes the shared lock, which is where SQLite rolls a hot journal back.
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    UPDATER_LOG_ERROR("Failed to settle database '%s' [%d] %s\n", path.c_str(), rc, db ? sqlite3_errmsg(db) : "");
  }
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : -1;
}

// 1 when the settled database file holds a table, 0 when it holds none, -1 when it cannot be read
// (logged). A first start that ended early (killed, or a full disk) leaves a file without tables:
// it holds nothing to keep and is built like a missing one.
int holdsTables(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, "unix");
  sqlite3_stmt* stmt = nullptr;
  int result = -1;
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master;", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) result = sqlite3_column_int(stmt, 0) > 0 ? 1 : 0;
  }
  if (result < 0) {
    UPDATER_LOG_ERROR("Failed to read the tables of '%s' [%d] %s\n", path.c_str(), rc,
                      db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

// A log database that is missing or holds no tables is made at its first release rather than
// failing every start.
int createLogCopy(const std::string& copy) {
  if (LogDB::initialize(copy) != 0) return -1;
  LogDB::destroy();
  return 0;
}

}  // namespace

void writeServiceStatus(const std::string& workingSpace, const std::string& status) {
  // A new file put at the name in one step, never one written in place: whatever held the name (a link, another's
  // file, a file of ours with a second name elsewhere) is replaced unwritten, and a reader sees one whole status.
  // The file is written under one name of its own, synced, then renamed: what a stop in between leaves is that one
  // file, which the next status replaces.
  const tolvkit::Path target(workingSpace + "/service-status");
  ::unlink((target.posix_str() + ".open").c_str());
  try {
    tolvkit::ScopedAtomicFd next(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The desktop app reads it as the console user; the daemon's file-creation mask keeps its files private.
    if (::fchmod(next.getFd(), 0644) != 0) throw tolvkit::exception::Exception("service-status is not readable");
    tolvkit::os::writeAdv(next.getFd(), status.data(), status.size());
  } catch (const tolvkit::exception::Exception&) {
    // Nothing is reported: the next status written replaces it.
  }
}

void CleanupDB(const std::string& database) {
  for (const char* suffix : kDbFileSetSuffixes) ::unlink((database + suffix).c_str());
}

int BackupDB(const std::string& database, const std::string& copy) {
  CleanupDB(copy);
  if (upgradePathState(database) == 1 && settleDatabase(database) != 0) return -1;
  for (const char* suffix : kDbFileSetSuffixes) {
    if (checkExistenceAndCopy(database + suffix, copy + suffix) != 0) return -1;
  }
  return 0;
}

int RenameDB(const std::string& copy, const std::string& database) {
  bool copyHas[3] = {};
  for (int i = 0; i < 3; ++i) {
    const int present = upgradePathState(copy + kDbFileSetSuffixes[i]);
    if (present < 0) return -1;
    copyHas[i] = present == 1;
  }
  for (const char* suffix : kDbFileSetSuffixes) {
    if (checkExistenceAndRename(copy + suffix, database + suffix) != 0) return -1;
  }
  // A side file of the old file must not be replayed into the new one.
  for (int i = 1; i < 3; ++i) {
    if (!copyHas[i]) ::unlink((database + kDbFileSetSuffixes[i]).c_str());
  }
  return 0;
}

DBUpdater::DBUpdater() : DBUpdater(Paths::getInstance().getWorkingSpacePath()) {}

DBUpdater::DBUpdater(std::string workingSpace, std::string uiSocketPath)
    : m_workingSpace(std::move(workingSpace)), m_uiSocketPath(std::move(uiSocketPath)) {}

int DBUpdater::update() {
  const std::string systemDb = m_workingSpace + "/system-db.sqlite";
  const std::string systemCopy = systemDb + ".bak";
  const std::string logDb = m_workingSpace + "/log-db.sqlite";
  const std::string logCopy = logDb + ".bak";
  int result = -1;
  writeServiceStatus(m_workingSpace, "updating");

  const int present = upgradePathState(systemDb);
  int systemTables = -1;
  int logCopyState = -1;
  if (present == 0) {
    result = 0;
  } else if (present == 1) {
    if (BackupDB(systemDb, systemCopy) != 0) {
      UPDATER_LOG_ERROR("Failed to backup system db '%s', %X\n", systemDb.c_str(), errno);
    } else if ((systemTables = holdsTables(systemCopy)) < 0) {
      UPDATER_LOG_ERROR("Failed to read system db '%s'\n", systemDb.c_str());
    } else if (systemTables == 0) {
      // The system database's own start builds the schema in place.
      UPDATER_LOG_INFO("system db '%s' holds no tables, built as new\n", systemDb.c_str());
      result = 0;
    } else if (BackupDB(logDb, logCopy) != 0) {
      UPDATER_LOG_ERROR("Failed to backup log db '%s', %X\n", logDb.c_str(), errno);
    } else if ((logCopyState = upgradePathState(logCopy)) == 1 && (logCopyState = holdsTables(logCopy)) < 0) {
      UPDATER_LOG_ERROR("Failed to read log db '%s'\n", logDb.c_str());
    } else if (logCopyState == 0 && createLogCopy(logCopy) != 0) {
      UPDATER_LOG_ERROR("Failed to create log db '%s'\n", logCopy.c_str());
    } else {
      DBUpdaterFramework framework;
      framework.Add(new DBUpdaterV1(m_workingSpace, systemCopy, logCopy));
      framework.Add(new DBUpdaterV2(m_workingSpace, systemCopy, logCopy));
      framework.Add(new DBUpdaterV3(m_workingSpace, systemCopy, logCopy));
      framework.Add(new DBUpdaterV4(m_workingSpace, systemCopy, logCopy));
      framework.Add(new DBUpdaterV5(m_workingSpace, systemCopy, logCopy));
      framework.Add(new DBUpdaterV6(m_workingSpace, systemCopy, logCopy));
      framework.Add(new DBUpdaterV7(m_workingSpace, systemCopy, logCopy));
      framework.Add(new DBUpdaterV8(m_workingSpace, systemCopy, logCopy));
      framework.Add(new DBUpdaterV9(m_workingSpace, systemCopy, logCopy, m_uiSocketPath));
      framework.Add(new DBUpdaterV10(m_workingSpace, systemCopy, logCopy));
      framework.Add(new DBUpdaterV11(m_workingSpace, systemCopy, logCopy, m_uiSocketPath));
      framework.Add(new DBUpdaterV12(m_workingSpace, systemCopy, logCopy));
      framework.Add(new DBUpdaterV13(m_workingSpace, systemCopy, logCopy));
      framework.Add(new DBUpdaterV14(m_workingSpace, systemCopy, logCopy));
      const int chain = framework.DoUpdate();
      // The steps' own main database holds nothing.
      ::unlink((m_workingSpace + "/temp.sqlite").c_str());
      if (chain == -1) {
        UPDATER_LOG_ERROR("Failed to upgrade database: target version too low, system ver %d, log ver %d\n", 15, 1);
      } else if (chain == -3) {
        UPDATER_LOG_ERROR("Failed to upgrade datase: internal error\n");
      } else if (chain == -2) {
        UPDATER_LOG_ERROR("Failed to upgrade datase: version mismatch\n");
      } else {
        const int systemRenamed = RenameDB(systemCopy, systemDb);
        const int logRenamed = RenameDB(logCopy, logDb);
        if (systemRenamed == 0 && logRenamed == 0) result = 0;
      }
    }
  }

  // Also side files whose copy is gone: a crashed run may leave any member of the set.
  CleanupDB(systemCopy);
  CleanupDB(logCopy);
  writeServiceStatus(m_workingSpace, result == 0 ? "running" : "update_error");
  return result;
}

bool TimeoutChecker::check() {
  if (m_period == 0) return true;
  const int64_t now = tolvkit::getSystemTimestamp().tv_sec;
  if (now < 0) return true;
  if (m_start <= now && now < m_start + m_period) return false;
  m_start = now - (now % m_period);
  return true;
}
