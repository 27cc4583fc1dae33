#include <korvi-daemon/backup/file_restore_context.h>

#include <algorithm>
#include <limits>

int FileRestoreContext::setEventInfo(const BackupRestoreEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_ = event;
  return 0;
}

BackupRestoreEvent FileRestoreContext::getEventInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  return event_;
}

void FileRestoreContext::updateProgress(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t room = std::numeric_limits<uint64_t>::max() - event_.current_size;
  const uint64_t sum = bytes > room ? std::numeric_limits<uint64_t>::max() : event_.current_size + bytes;
  event_.current_size = std::min(sum, event_.total_size);
}

void FileRestoreContext::setRestoreIdDone(uint64_t id, RestoreRecordError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  doneIds_[id] = error;
}

void FileRestoreContext::getDoneIds(RestoreDoneIds& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  out = doneIds_;
}

void FileRestoreContext::removeDoneIds(const RestoreDoneIds& ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : ids) doneIds_.erase(entry.first);
}

void FileRestoreContext::setStatus(const std::string& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = status;
}

std::string FileRestoreContext::getStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void FileRestoreContext::setAbort() {
  std::lock_guard<std::mutex> lock(mutex_);
  abort_ = 1;
}

bool FileRestoreContext::isAbort() {
  std::lock_guard<std::mutex> lock(mutex_);
  return abort_ == 1;
}
