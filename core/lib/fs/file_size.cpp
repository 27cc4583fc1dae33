/*
 * Returns the size lstat gives for a path, so a symbolic link yields its own size and not its
 * target's.
 */
#include <tolvkit/fs/file_size.h>

#include <sys/stat.h>

#include <cerrno>

#include <tolvkit/exception/errno_error.h>

namespace tolvkit {

uint64_t getFileSize(const Path& path) {
  const std::string text = path.posix_str();
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) {
    TOLV_THROW_ERRNO(errno, "lstat path [%s] failed", text.c_str());
  }
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace tolvkit
