// How a downloaded local file of the remote-file cache is kept and handed to the
// threads that waited for it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <tolvkit/path/path.h>

namespace tolvkit {

// Owns a local cache file: the last holder to let go removes it. Held by the file's
// cache entry and, during the hand-over, by its monitor.
class FileExistFlag {
 public:
  // Notes which file `path` names now, so that a newer file later put at the same path
  // (a fresh download after this one was evicted) is never removed by this flag.
  explicit FileExistFlag(const Path& path);
  // Unlinks the file when the path still names it; a missing file is ignored, any other
  // failure is logged. Never throws.
  ~FileExistFlag();
  FileExistFlag(const FileExistFlag&) = delete;
  FileExistFlag& operator=(const FileExistFlag&) = delete;

  const Path& getPath() const { return path_; }

 private:
  Path path_;
  bool known_ = false;  // false: the file could not be examined; it is unlinked by path
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// One download in progress, for the threads that wait for it. Status and flag change
// only under both the downloader's mutex and `mutex`; every change wakes all waiters.
class FileStatusMonitor {
 public:
  enum class FileStatus : int32_t { Downloading = 0, Ready = 1, Failed = 2 };

  std::mutex mutex;
  std::condition_variable cv;
  FileStatus status = FileStatus::Downloading;
  std::shared_ptr<FileExistFlag> flag;  // set with Ready
  size_t waiters = 0;                   // threads blocked on `cv`, under `mutex`
};

}  // namespace tolvkit
