// The system database "system-db.sqlite": the daemon's one door to its persistent state. A
// facade of static members over one connection guarded by one non-recursive mutex; any thread
// may call the operations once it is open. Results: 0 success, -1 failure, -2 no row for the
// single-row reads. Nothing throws; every failure is logged once under "default_component".
// Callers may hold their own locks while calling; SystemDB never calls back into them.
#pragma once

#include <mutex>
#include <string>

struct sqlite3;
struct ConnectionInfo;
namespace Korvi::Http {
struct ProxyInfo;
}

class SystemDB {
 public:
  SystemDB() = delete;

  // Opens the file (created 0600 when missing) and runs the schema script, which creates what
  // is missing and seeds 'release_version' = '15' only in a new file. 0 when open, also when it
  // already was (the path is then ignored); -1, with the connection closed, on failure.
  static int initialize(const std::string& path);
  // Closes the connection; nothing when closed. Call after the users have stopped.
  static void destroy();

  // One row per name: replaces the value of an existing name.
  static int setConfig(const std::string& name, const std::string& value);
  // 0 with the stored value, or with "" when the name has no row; -1 leaves `value` unchanged.
  static int getConfig(const std::string& name, std::string& value);

  // The account connection (connection_table). The table may hold several rows: reads take the
  // lowest id, updates rewrite every row, removal deletes them all. The proxy password is stored
  // scrambled (proxy settings text: korvi-daemon/system_db/connection_table.h).
  // 0 with both outputs filled; -2, outputs untouched, when the table is empty; -1 on failure.
  // A proxy text that is not a JSON object gives the default proxy settings and still 0.
  static int getConnection(ConnectionInfo& connection, Korvi::Http::ProxyInfo& proxy);
  // 0 also when the table is empty (it stays empty).
  static int updateConnection(const ConnectionInfo& connection, const Korvi::Http::ProxyInfo& proxy);
  // Always adds a row with a new id.
  static int addConnection(const ConnectionInfo& connection, const Korvi::Http::ProxyInfo& proxy);
  static int removeConnection();

  // The busy time-out the next initialize sets (milliseconds), so tests of locked files need
  // not wait five minutes. Returns the previous value.
  static int setBusyTimeoutForTesting(int ms);

 private:
  static sqlite3* m_db;
  static std::mutex m_mutex;
  static std::string m_db_path;
};
