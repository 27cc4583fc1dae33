// The shared state of one restore attempt: the event, its progress, the ids of finished records,
// a status word and an abort flag. Every operation takes the context's one lock, so the handler
// and the pipeline's stages may use it from any thread; getAbortFlag hands out the flag itself for
// lock-free polling. Nothing throws of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <korvi-daemon/system_db/backup_restore_event.h>

// Why a record could not be restored.
enum RestoreRecordError : int32_t { RESTORE_RECORD_NO_ERROR = 0 };

using RestoreDoneIds = std::map<uint64_t, RestoreRecordError>;

class FileRestoreContext {
 public:
  FileRestoreContext() = default;
  FileRestoreContext(const FileRestoreContext&) = delete;
  FileRestoreContext& operator=(const FileRestoreContext&) = delete;

  // Replaces the stored event with a copy. Returns 0.
  int setEventInfo(const BackupRestoreEvent& event);
  BackupRestoreEvent getEventInfo();

  // Adds `bytes` to the event's "current_size", never past its "total_size".
  void updateProgress(uint64_t bytes);

  // Inserts or overwrites the entry of `id`.
  void setRestoreIdDone(uint64_t id, RestoreRecordError error);
  // Replaces `out`'s contents with a copy of the done ids.
  void getDoneIds(RestoreDoneIds& out);
  // Erases every id that is a key of `ids`.
  void removeDoneIds(const RestoreDoneIds& ids);

  void setStatus(const std::string& status);
  std::string getStatus();

  void setAbort();
  bool isAbort();
  // The flag itself (0, or 1 once aborted), valid as long as the context.
  const std::atomic<int>* getAbortFlag() const { return &abort_; }

 private:
  std::mutex mutex_;
  std::atomic<int> abort_{0};
  BackupRestoreEvent event_;
  RestoreDoneIds doneIds_;
  std::string status_;
};
