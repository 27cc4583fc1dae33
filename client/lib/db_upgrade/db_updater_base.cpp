#include <korvi-daemon/db_upgrade/db_updater_base.h>

#include <sqlite3.h>

#include <cstdarg>

#include "updater_log.h"

DBUpdaterBase::DBUpdaterBase(const std::string& workingSpace, const std::string& systemDbPath,
                             const std::string& logDbPath)
    : m_workingSpace(workingSpace), m_systemDbPath(systemDbPath), m_logDbPath(logDbPath) {}

DBUpdaterBase::~DBUpdaterBase() {
  if (m_db) sqlite3_close(m_db);
}

int DBUpdaterBase::Handle() {
  int result = -3;
  std::vector<std::string> databases;
  if (Open() != 0) {
    UPDATER_LOG_ERROR("Failed to open db\n");
  } else {
    result = BeforeUpdate(databases);
    if (result == 0) {
      for (const std::string& name : databases) {
        result = UpdateDB(name);
        if (result != 0) break;
        result = UpdateDBVersion(name);
        if (result != 0) {
          UPDATER_LOG_ERROR("Failed to update system db version\n");
          break;
        }
      }
    }
  }
  Close();
  return result;
}

int DBUpdaterBase::Open() {
  Close();
  const std::string path = m_workingSpace + "/temp.sqlite";
  // "unix" by name: the process default may be "unix-excl", whose locks would outlive the step. No link is
  // followed, here or in the databases attached.
  const int rc =
      sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, "unix");
  if (rc != SQLITE_OK) {
    UPDATER_LOG_ERROR("Failed to open database: %s failed (error code %d)\n", path.c_str(), rc);
    sqlite3_close(m_db);
    m_db = nullptr;
    return -1;
  }
  if (SQLExecute("ATTACH DATABASE %Q AS system_db;ATTACH DATABASE %Q AS log_db;", m_systemDbPath.c_str(),
                 m_logDbPath.c_str()) != 0) {
    UPDATER_LOG_ERROR("Failed to attach db, system_db '%s', log_db '%s'\n", m_systemDbPath.c_str(),
                      m_logDbPath.c_str());
    return -1;
  }
  return 0;
}

void DBUpdaterBase::Close() {
  if (!m_db) return;
  if (SQLExecute("DETACH DATABASE system_db;DETACH DATABASE log_db;") != 0) {
    UPDATER_LOG_ERROR("Failed to detach db, system_db '%s', log_db '%s'\n", m_systemDbPath.c_str(),
                      m_logDbPath.c_str());
  }
  sqlite3_close(m_db);
  m_db = nullptr;
}

int DBUpdaterBase::BeforeUpdate(std::vector<std::string>& databases) {
  databases.clear();
  const int system = GetCurrentSystemVersion();
  if (system < 0) {
    UPDATER_LOG_ERROR("Failed to get current system version\n");
    return -3;
  }
  const int log = GetCurrentLogVersion();
  if (log < 0) {
    UPDATER_LOG_ERROR("Failed to get current log version\n");
    return -3;
  }
  if (system < GetTargetSystemVersion()) {
    if (system != GetExpetedSystemVersion()) {
      UPDATER_LOG_ERROR("current system version %d does not match expect version %d\n", system,
                        GetExpetedSystemVersion());
      return -2;
    }
    databases.push_back("system_db");
  } else {
    UPDATER_LOG_INFO("current system version %d  >= target system version %d, do nothing\n", system,
                     GetTargetSystemVersion());
  }
  if (log < GetTargetLogVersion()) {
    if (log != GetExpetedLogVersion()) {
      UPDATER_LOG_ERROR("current log version %d does not match expect version %d\n", log, GetExpetedLogVersion());
      return -2;
    }
    databases.push_back("log_db");
  } else {
    UPDATER_LOG_INFO("current log version %d  >= target log version %d, do nothing\n", log, GetTargetLogVersion());
  }
  return 0;
}

int DBUpdaterBase::readVersion(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int version = -1;
  int rc = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) version = sqlite3_column_int(stmt, 0);
  }
  if (version < 0) UPDATER_LOG_ERROR("sqlite3_prepare_v2(%s): %s (%d)\n", sql, sqlite3_errmsg(m_db), rc);
  sqlite3_finalize(stmt);
  return version;
}

int DBUpdaterBase::GetCurrentSystemVersion() {
  return readVersion("SELECT value FROM system_db.system_table WHERE key = 'release_version';");
}

int DBUpdaterBase::GetCurrentLogVersion() {
  return readVersion("SELECT value FROM log_db.config_table WHERE key = 'release_version';");
}

int DBUpdaterBase::UpdateDBVersion(const std::string& database) {
  if (database == "system_db") {
    if (UpdateSystemDBVersion(GetTargetSystemVersion()) != 0) return -3;
    UPDATER_LOG_INFO("Successfully upgrade system db from %d to %d\n", GetExpetedSystemVersion(),
                     GetTargetSystemVersion());
    return 0;
  }
  if (database == "log_db") {
    if (UpdateLogDBVersion(GetTargetLogVersion()) != 0) return -3;
    UPDATER_LOG_INFO("Successfully upgrade log db version from %d to %d\n", GetExpetedLogVersion(),
                     GetTargetLogVersion());
    return 0;
  }
  return -3;
}

int DBUpdaterBase::UpdateSystemDBVersion(int version) {
  const std::string text = std::to_string(version);
  if (SQLExecute("BEGIN TRANSACTION; UPDATE system_db.system_table SET value = '%q' WHERE key = "
                 "'release_version';END TRANSACTION;",
                 text.c_str()) != 0) {
    UPDATER_LOG_ERROR("Failed to update db version to %s\n", text.c_str());
    return -1;
  }
  return 0;
}

int DBUpdaterBase::UpdateLogDBVersion(int version) {
  const std::string text = std::to_string(version);
  if (SQLExecute("BEGIN TRANSACTION; UPDATE log_db.config_table SET value = '%q' WHERE key = "
                 "'release_version';END TRANSACTION;",
                 text.c_str()) != 0) {
    UPDATER_LOG_ERROR("Failed to update db version to %s\n", text.c_str());
    return -1;
  }
  return 0;
}

int DBUpdaterBase::SQLExecute(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* sql = sqlite3_vmprintf(format, args);
  va_end(args);
  if (!sql) {
    UPDATER_LOG_ERROR("sqlite3_vmprintf: %s (%d)\n", sqlite3_errmsg(m_db), 0);
    return -1;
  }
  UPDATER_LOG_DEBUG("execute: %s", sql);
  int result = 0;
  const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    UPDATER_LOG_ERROR("sqlite3_exec(%s): %s (%d)\n", sql, sqlite3_errmsg(m_db), rc);
    result = -1;
  }
  sqlite3_free(sql);
  return result;
}

void DBUpdaterFramework::Add(DBUpdaterBase* step) { m_steps.emplace_back(step); }

int DBUpdaterFramework::DoUpdate() {
  for (const auto& step : m_steps) {
    const int result = step->Handle();
    if (result != 0) {
      UPDATER_LOG_ERROR("Failed to update agent, %d\n", result);
      return result;
    }
  }
  return 0;
}
