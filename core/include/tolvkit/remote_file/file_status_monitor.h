// How a downloaded local file of the remote-file cache is kept and handed to the
// threads that waited for it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <tolvkit/path/path.h>

namespace tolvkit {

// Owns a local cache file: when it goes, so does the file. Held by the file's cache
// entry alone and destroyed under the downloader's mutex as the entry leaves the cache.
// A download starts only for a name the cache holds no entry for, so the name still
// leads to this flag's file when it goes; a newer file that takes the name all the same
// (a download of it under another spelling of its path, another process) is never removed:
// the file the path names is judged through a second link of it, the path untouched, and
// only one judged ours is moved to a name of its own, judged again there and removed (a
// newer file that took the path in that instant is moved back).
class FileExistFlag {
 public:
  // Notes which file `path` names now, so that another file put at the same path behind
  // the cache's back is never removed by this flag.
  explicit FileExistFlag(const Path& path);
  // Unlinks the file when the path still names it (judged through a link beside it, and
  // once it is moved aside: a newer file that took the path in between goes back, or stays
  // where it was moved when a still newer one holds the path); a missing file is ignored,
  // any other failure is logged by the call that failed. Never throws.
  ~FileExistFlag();
  FileExistFlag(const FileExistFlag&) = delete;
  FileExistFlag& operator=(const FileExistFlag&) = delete;

  const Path& getPath() const { return path_; }

 private:
  void removeIfNoted() const;
  // Whether `name` leads to the file noted.
  bool isNoted(const std::string& name) const;

  Path path_;
  bool known_ = false;  // false: the file could not be examined; it is unlinked by path
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// One download in progress, for the threads that wait for it. The status changes only
// under both the downloader's mutex and `mutex`; every change wakes all waiters. Ready
// means the file was entered in the cache; a waiter looks it up there again, under the
// downloader's mutex, since it may have been evicted since.
class FileStatusMonitor {
 public:
  enum class FileStatus : int32_t { Downloading = 0, Ready = 1, Failed = 2 };

  std::mutex mutex;
  std::condition_variable cv;
  FileStatus status = FileStatus::Downloading;
  size_t waiters = 0;  // threads blocked on `cv`, under `mutex`
};

}  // namespace tolvkit
