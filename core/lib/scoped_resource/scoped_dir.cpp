/*
 * Opens a directory stream at construction, hands out its entry names one at a time and closes the
 * stream at destruction. A move leaves the source with a null stream, which read treats as an
 * exhausted directory and the destructor skips.
 */
#include <tolvkit/scoped_resource/scoped_dir.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>

namespace tolvkit {

ScopedDir::ScopedDir(const Path& path) : path_(path), uncaught_(std::uncaught_exceptions()) {
  dir_ = ::opendir(path_.posix_str().c_str());
  if (dir_ == nullptr) TOLV_THROW_ERRNO(errno, "failed to opendir[%s]", path_.posix_str().c_str());
}

ScopedDir::ScopedDir(ScopedDir&& other) noexcept
    : path_(std::move(other.path_)), dir_(std::exchange(other.dir_, nullptr)), uncaught_(std::uncaught_exceptions()) {}

ScopedDir::~ScopedDir() {
  if (dir_ == nullptr) return;
  // A close failure is logged only if no more exceptions are in flight than at construction, so
  // stack unwinding stays quiet.
  if (::closedir(dir_) != 0 && std::uncaught_exceptions() <= uncaught_) {
    const int err = errno;
    TOLV_LOG_ERROR("failed to close dir[%s][%s]", path_.posix_str().c_str(), std::strerror(err));
  }
  dir_ = nullptr;
}

const char* ScopedDir::read() {
  if (dir_ == nullptr) return nullptr;
  // The name returned lives in the stream's own storage, so it must be copied before the next read
  // or the destruction.
  while (const dirent* entry = ::readdir(dir_)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return entry->d_name;
  }
  return nullptr;
}

}  // namespace tolvkit
