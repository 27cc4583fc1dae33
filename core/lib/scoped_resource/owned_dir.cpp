#include <tolvkit/scoped_resource/owned_dir.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>

namespace tolvkit {

ScopedFd openOwnedDir(const Path& dir) {
  ScopedFd fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (::fstat(fd.getFd(), &st) != 0) {
    TOLV_THROW_ERRNO(errno, "failed to fstat[%s]", dir.posix_str().c_str());
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    TOLV_THROW(exception::NoPerm, "unsafe folder[%s], owner[%u], mode[%o]", dir.posix_str().c_str(),
               static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
  }
  return fd;
}

}  // namespace tolvkit
