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
      if (err != ENOENT) TOLV_LOG_ERROR("stat file fail errno[%d] path[%s]", err, text.c_str());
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
    // A new name of our own beside the file, which nothing else puts a file at. What the path names is judged
    // through a second link there, the path left as it is: a newer file, put at the path under another spelling of
    // it or by another process, is never moved.
    ScopedTempFile aside(path_, true);
    const std::string asideText = aside.getPath().posix_str();
    if (::unlink(asideText.c_str()) != 0) {
      TOLV_LOG_ERROR("unlink file fail errno[%d] path[%s]", errno, asideText.c_str());
      return;
    }
    const int linked = ::link(text.c_str(), asideText.c_str()) == 0 ? 0 : errno;
    if (linked == 0) {
      if (!isNoted(asideText)) return;
    } else if (linked == ENOENT) {
      return;
    } else if (linked != EPERM && linked != EOPNOTSUPP && linked != EMLINK) {
      TOLV_LOG_ERROR("link file fail errno[%d] path[%s] to[%s]", linked, text.c_str(), asideText.c_str());
      return;
    }  // else a file system without hard links: the file is judged once moved, below
    // Ours (or not told): the path lets it go. What it names is moved to a second name of our own in one step and
    // judged there, so a newer file that takes the path in the instant since the link can never be the one removed.
    currentRemoteCacheMoments().movingAside(path_);
    ScopedTempFile moved(path_, true);
    const std::string movedText = moved.getPath().posix_str();
    if (::rename(text.c_str(), movedText.c_str()) != 0) {
      const int err = errno;
      if (err != ENOENT) {
        TOLV_LOG_ERROR("rename file fail errno[%d] path[%s] to[%s]", err, text.c_str(), movedText.c_str());
      }
      return;
    }
    // Ours: it goes with both names.
    if (isNoted(movedText)) return;
    // A newer file goes back. It is never removed: one still newer that holds the path by now leaves it where it
    // was moved.
    moved.preserve();
    currentRemoteCacheMoments().puttingBack(path_);
    const int err = platform::renameNoReplace(AT_FDCWD, movedText.c_str(), AT_FDCWD, text.c_str());
    if (err != 0) {
      TOLV_LOG_ERROR("failed to put back the newer file errno[%d] path[%s] left at[%s]", err, text.c_str(),
                     movedText.c_str());
    }
  } catch (const exception::Exception& e) {
    TOLV_LOG_ERROR("remove file fail path[%s]: %s", text.c_str(), e.what());
  }
}

bool FileExistFlag::isNoted(const std::string& name) const {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

}  // namespace tolvkit
