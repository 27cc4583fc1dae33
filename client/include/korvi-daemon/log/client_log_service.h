// Activity logs: the one door through which components record them (ClientLogService), the
// in-memory upload queues the log report drains (UploadLogManager) and the retry delay formula
// shared by the daemon's retry loops. Both classes are process-wide and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include <json/value.h>

#include <korvi-daemon/log/log_db.h>
#include <korvi-daemon/utility/log_type.h>

class ClientLogService {
 public:
  using InsertLogFn = std::function<int(const LogData&)>;

  static ClientLogService& getInstance();
  virtual ~ClientLogService() = default;

  // The local store (LogDB::insertLog in the daemon), installed once at start-up before the
  // workers run; until then nothing is stored locally. Not safe against concurrent inserts.
  void setInsertLogDBFn(InsertLogFn fn);

  // Records a log with the current time: stored locally when `storeLocal` (the store's result is
  // ignored), queued for the log report when `upload`. -1, with nothing recorded, when `args` is
  // neither null nor an object; else 0.
  int insertActivityLog(Korvi::LogType type, const Json::Value& args, bool upload, bool storeLocal);

 private:
  InsertLogFn insertLogDBFn_;
};

class UploadLogManager {
 public:
  static UploadLogManager& getInstance();

  // Append a copy, then wake the log report.
  void insertActivityLog(const LogData& log);
  void insertResultDetailLog(const LogData& log);
  // Hands the whole activity queue over: `out` gets the logs with a positive "task_id", the
  // others are dropped.
  void getUploadActivityLog(std::list<LogData>& out);
  // Moves the result-detail logs with a positive "running_task_id" to `out`; the others stay.
  void getUploadResultDetailLog(std::list<LogData>& out);
  // Moves the result-detail logs whose event's "id" equals `id` to `out`.
  void getCachedResultDetailLog(std::list<LogData>& out, uint64_t id);
  // True while a hand-over found logs or either queue holds some.
  bool isUploading();
  // For tests: the activity queue as it stands, oldest first.
  std::vector<LogData> queuedActivitiesForTesting();

 private:
  std::mutex mutex_;
  std::list<LogData> resultDetails_;
  std::list<LogData> activities_;
  bool uploading_ = false;
};

// 2 to the power min(attempt, cap), plus 0, 1 or 2 at random, in seconds.
int getBackOffSecs(int attempt, int cap);
