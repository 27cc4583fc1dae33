// The base of the asynchronous event handlers and the two handler factories. A handler serves
// one event and is destroyed after it; it reports failure only by throwing, and a handler that
// returns has consumed its event. The factories keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

enum EventType : int32_t;  // korvi-daemon/system_db/backup_restore_event.h
struct AsyncEvent;
class RunningTaskHandler;

class AsyncHandler {
 public:
  AsyncHandler() = default;
  virtual ~AsyncHandler();
  AsyncHandler(const AsyncHandler&) = delete;
  AsyncHandler& operator=(const AsyncHandler&) = delete;

  // The index of the asynchronous worker that runs the handler; -1 until set.
  void setWorkerId(int id) { workerId_ = id; }
  int workerId() const { return workerId_; }

  // This base only logs "Dummy handler" at error level; the event counts as handled. Every
  // handler begins with the info line "AsyncWorker (<worker>) (<event id>): <class name>".
  virtual void handle(const AsyncEvent& event);

 protected:
  // Logs that opening line.
  void logStart(const AsyncEvent& event, const char* className) const;

 private:
  int workerId_ = -1;
};

namespace Helper {

// A new handler of the class that the type names (exact, case-sensitive), worker id -1; null
// for any other type. The caller owns it.
AsyncHandler* createAsyncHandler(const std::string& type);

// The handler of one backup (type 1: BackupHandler) or restore (any other type:
// FileRestoreHandler) task; the caller owns it.
RunningTaskHandler* createRunningTaskHandler(EventType type);

}  // namespace Helper
