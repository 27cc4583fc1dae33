// The log database "log-db.sqlite": the newest 100 activity logs, which the desktop app reads
// by id. A facade of static members over one connection guarded by one mutex (a leaf lock: it
// may be taken while holding any other). Results: 0 success, -1 failure; nothing throws and
// every failure is logged under "default_component".
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

struct sqlite3;

// One activity log as stored and uploaded. A fresh record: id 0, time 0, type 1000, null event.
struct LogData {
  LogData();
  void clear();

  uint64_t id;        // the row id; 0 until stored and read back
  uint64_t time;      // Unix seconds
  int type;           // the activity-log code
  Json::Value event;  // null or an object
};

// The newest rows as one read of the database found them, their events parsed. Never changed once
// made: readers share one and may keep it; a read that finds other rows makes another.
struct NewestLogs {
  std::vector<std::pair<int64_t, LogData>> rows;  // newest first, at most 100, with their ids as stored
  // The row whose event is not JSON, which ended the read there for every reader that reaches it.
  std::optional<std::pair<int64_t, std::string>> unreadable;
  // False when the read failed part way: `rows` holds what came before the failure.
  bool complete = false;
};

class LogDB {
 public:
  LogDB() = delete;

  // Opens the file (created 0600 when missing) in WAL mode with synchronous NORMAL and creates
  // what the schema lacks. 0 when open, also when it already was (the path is then ignored);
  // -1, with the connection closed, on failure.
  static int initialize(const std::string& path);
  // Closes the connection; nothing when closed. Takes no lock: call after the users stopped.
  static void destroy();
  // Deletes every row; ids keep counting from the highest ever used.
  static int clearLogs();
  // Appends the record (its id is not used: the table assigns the next) and keeps the newest
  // 100 rows, in one transaction. A failure rolls it back, so the connection stays usable.
  static int insertLog(const LogData& data);
  // Appends the rows with an id above `id` to `logs`, newest first, at most 100. A row whose
  // event is not JSON stops the read with -1; the newer rows stay appended. The newest rows are
  // kept parsed from one read to the next until a row is written, here or through another
  // connection to the file.
  static int dumpLogs(std::list<LogData>& logs, uint64_t id);
  // The newest rows, as dumpLogs reads them (kept until a row is written); null when the database
  // cannot be read (logged). An incomplete read is logged and read again next time.
  static std::shared_ptr<const NewestLogs> newestLogs();
  // How many of the first rows of `newest` have an id above `id` (the dumpLogs answer for `id`); -1
  // when the read was incomplete or stopped at an unreadable row above `id` (logged): the rows
  // counted are then those before the stop.
  static int rowsAbove(const NewestLogs& newest, uint64_t id, size_t& count);

  // The busy time-out the next initialize sets (milliseconds); returns the previous value.
  static int setBusyTimeoutForTesting(int ms);
  // The value of the connection's `PRAGMA name`; "" when closed or the pragma gives no row.
  static std::string pragmaForTesting(const std::string& name);

 private:
  static sqlite3* m_db;
  static std::string m_db_path;
  static std::mutex m_mutex;
};
