#include <tolvkit/remote_file/file_status_monitor.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <tolvkit/exception/exception.h>
#include <tolvkit/fs/entry_rename.h>
#include <tolvkit/log/log.h>
#include <tolvkit/remote_file/cache_moments.h>
#include <tolvkit/scoped_resource/scoped_temp_file.h>

namespace tolvkit {

FileExistFlag::FileExistFlag(const Path& path) : path_(path) {
  struct stat st {};
  if (::lstat(path_.posix_str().c_str(), &st) == 0) {
    known_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

FileExistFlag::~FileExistFlag() {
  const std::string text = path_.posix_str();
  if (known_) {
    struct stat st {};
    if (::lstat(text.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT) TOLV_LOG_ERROR("unlink file fail errno[%d] path[%s]", err, text.c_str());
      return;
    }
    if (st.st_dev != dev_ || st.st_ino != ino_) return;  // a newer file took the path
  }
  currentRemoteCacheMoments().removing(path_);
  if (known_) {
    removeIfNoted();
  } else if (::unlink(text.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) TOLV_LOG_ERROR("unlink file fail errno[%d] path[%s]", err, text.c_str());
  }
}

void FileExistFlag::removeIfNoted() const {
  const std::string text = path_.posix_str();
  try {
    // A new name of our own beside the file, which nothing else puts a file at: what the path names is moved
    // there in one step and judged there, so a newer file that takes the path between a look and a removal by name
    // can never be the one removed.
    ScopedTempFile aside(path_, true);
    const std::string asideText = aside.getPath().posix_str();
    if (::rename(text.c_str(), asideText.c_str()) != 0) {
      const int err = errno;
      if (err != ENOENT) TOLV_LOG_ERROR("unlink file fail errno[%d] path[%s]", err, text.c_str());
      return;
    }
    struct stat st {};
    // Ours: it goes with `aside`.
    if (::lstat(asideText.c_str(), &st) != 0 || (st.st_dev == dev_ && st.st_ino == ino_)) return;
    // A newer file, put at the path under another spelling of it or by another process, goes back, unless a newer
    // one still holds the path by now.
    const int err = platform::renameNoReplace(AT_FDCWD, asideText.c_str(), AT_FDCWD, text.c_str());
    if (err == 0) {
      aside.preserve();
    } else if (err != EEXIST) {
      aside.preserve();
      TOLV_LOG_ERROR("failed to put back the newer file errno[%d] path[%s] left at[%s]", err, text.c_str(),
                     asideText.c_str());
    }
  } catch (const exception::Exception& e) {
    TOLV_LOG_ERROR("unlink file fail path[%s]: %s", text.c_str(), e.what());
  }
}

}  // namespace tolvkit
