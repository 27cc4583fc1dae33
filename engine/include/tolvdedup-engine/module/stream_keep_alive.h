// A backup stream's progress counters and the keep-alive loop that tells the service the stream
// is alive while the stream is open.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <tolvkit/path/path.h>

namespace tolvkit {
class AuthInfo;
}  // namespace tolvkit

namespace DedupEngine {

// Progress of the one file a stream reports at a time.
struct BackupProgress {
  explicit BackupProgress(tolvkit::Path filePath) : path(std::move(filePath)) {}

  tolvkit::Path path;
  std::mutex mutex;
  uint64_t transfer = 0;
  uint64_t totalSize = 0;
  uint64_t delta = 0;
};

// A stream's counters and the keep-alive loop's stop control. update() is called from the one
// stage thread that reports progress; localProgress() from any thread; requestStop() from the
// stream's owner.
class BackupInfo {
 public:
  struct Totals {
    uint64_t transfer = 0;
    uint64_t delta = 0;
  };

  // The file's record: the current one when it is for `path`, otherwise a fresh one that
  // replaces it (a file reported again later starts from zero).
  std::shared_ptr<BackupProgress> getProgress(const tolvkit::Path& path);
  // Adds `transfer` and `delta` to the file's and the stream's counts; `totalSize` replaces the
  // file's.
  void update(const tolvkit::Path& path, uint64_t transfer, uint64_t totalSize, uint64_t delta);
  // Moves what is pending into the stream's totals.
  void settle();
  Totals localProgress() const;

  // Wakes the keep-alive loop and makes it end; a stop requested before the loop waits is kept.
  void requestStop();
  bool stopRequested() const;
  // Waits up to `period` for a stop; true when stopped.
  template <class Duration>
  bool waitForStop(Duration period) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    return stopCv_.wait_for(lock, period, [this] { return stop_; });
  }

 private:
  std::shared_ptr<BackupProgress> current_;
  mutable std::mutex progressMutex_;
  uint64_t transfer_ = 0;
  uint64_t delta_ = 0;
  uint64_t pendingTransfer_ = 0;
  uint64_t pendingDelta_ = 0;
  mutable std::mutex stopMutex_;
  std::condition_variable stopCv_;
  bool stop_ = false;
};

// The keep-alive loop of a stream: every 600 s (steady clock) until stopped, one keep-alive call
// to the service when flag bit 1 of `auth` is set. Nothing is sent once a stop is requested.
// Service errors are logged and counted; any other error is also stored in `error` for the
// stream to raise. Never throws.
void pollingProgress(const tolvkit::AuthInfo& auth, BackupInfo& info, std::exception_ptr& error);

}  // namespace DedupEngine
