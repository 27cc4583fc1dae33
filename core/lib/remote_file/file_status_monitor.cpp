#include <tolvkit/remote_file/file_status_monitor.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <tolvkit/log/log.h>
#include <tolvkit/remote_file/cache_moments.h>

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
  if (::unlink(text.c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT) TOLV_LOG_ERROR("unlink file fail errno[%d] path[%s]", err, text.c_str());
  }
}

}  // namespace tolvkit
