// One schema-upgrade step and the ordered chain of steps. A step opens its own connection on
// "temp.sqlite" in the working space with the system-database copy attached as `system_db` and
// the log-database copy as `log_db`, reads both stored versions, runs its own work only when
// the system (or log) version is exactly the one it expects, and then stores its target version.
// Used on one thread during start-up, before the databases' facades open them; nothing is locked.
//
// Results: 0 done or nothing to do; -2 a stored version below the target that is not the expected
// one; -3 internal error (open, unreadable version, the step's work, storing the version).
#pragma once

#include <memory>
#include <string>
#include <vector>

struct sqlite3;

class DBUpdaterBase {
 public:
  DBUpdaterBase(const std::string& workingSpace, const std::string& systemDbPath, const std::string& logDbPath);
  virtual ~DBUpdaterBase();
  DBUpdaterBase(const DBUpdaterBase&) = delete;
  DBUpdaterBase& operator=(const DBUpdaterBase&) = delete;

  // Open, decide, run UpdateDB and store the version per database, close.
  virtual int Handle();
  // Fills `databases` with "system_db" and/or "log_db" to upgrade: 0, -2 or -3.
  virtual int BeforeUpdate(std::vector<std::string>& databases);
  // The step's own work on one attached database; never stores versions. 0 or negative.
  virtual int UpdateDB(const std::string& database) = 0;
  virtual int GetExpetedSystemVersion() = 0;
  virtual int GetExpetedLogVersion() = 0;
  virtual int GetTargetSystemVersion() = 0;
  virtual int GetTargetLogVersion() = 0;

  int Open();  // 0 or -1
  void Close();
  int UpdateDBVersion(const std::string& database);  // 0 or -3
  int GetCurrentSystemVersion();                     // the stored version, or -1
  int GetCurrentLogVersion();                        // the stored version, or -1
  // Builds a statement with sqlite3_vmprintf (%q/%Q quote) and runs it: 0 or -1. Text read from
  // a database goes in as an argument, never as the format.
  int SQLExecute(const char* format, ...);
  int UpdateSystemDBVersion(int version);  // 0 or -1
  int UpdateLogDBVersion(int version);     // 0 or -1

 protected:
  sqlite3* connection() const { return m_db; }

 private:
  int readVersion(const char* sql);

  sqlite3* m_db = nullptr;
  std::string m_workingSpace;
  std::string m_systemDbPath;
  std::string m_logDbPath;
};

// The ordered list of steps; owns them.
class DBUpdaterFramework {
 public:
  void Add(DBUpdaterBase* step);
  // Runs every step in order: 0, or the first non-zero result (later steps do not run).
  int DoUpdate();

 private:
  std::vector<std::unique_ptr<DBUpdaterBase>> m_steps;
};
