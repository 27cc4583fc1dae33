#include <tolvkit/scoped_resource/scoped_shared_mem.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>
#include <tolvkit/scoped_resource/owned_dir.h>

namespace tolvkit {

namespace {

// open() would cut a name at a NUL and map a different file than the one named.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

void closeLogged(int fd, const std::string& path) {
  if (::close(fd) != 0 && std::uncaught_exceptions() == 0) {
    TOLV_LOG_ERROR("error close, shm path: [%s]", path.c_str());
  }
}

}  // namespace

ScopedSharedMem::ScopedSharedMem(const std::string& name, int oflag, unsigned short mode, size_t size, int prot,
                                 int flags, long long offset, const Path& dir)
    : name_(name), size_(size), dir_(dir) {
  // Processes of other users must not steer a privileged process's file: one
  // plain name inside a folder only we can change.
  if (!isPlainName(name)) TOLV_THROW(exception::InvalidArgument, "invalid shm name[%s]", name.c_str());
  const Path path = Path(dir_).join(name);
  const std::string pathText = path.posix_str();
  // The folder's fixed name sits in a folder every user may write: another user's folder there is set aside, and
  // only the last such set-aside is kept however often they plant again.
  const ScopedFd folder = claimOwnedDirKeepingLastSetAside(dir_, 0700);
  const int fd = ::openat(folder.getFd(), name.c_str(), oflag | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) TOLV_THROW_ERRNO(errno, "failed to open shm path [%s]", pathText.c_str());
  created_ = (oflag & O_CREAT) != 0;
  try {
    if (created_ && ::ftruncate(fd, offset + static_cast<off_t>(size)) != 0) {
      TOLV_THROW_ERRNO(errno, "failed to truncate fd, shm path: [%s], sizeShm: [%u]", pathText.c_str(),
                       static_cast<unsigned>(size));
    }
    map = std::make_unique<ScopedMmap>(fd, path, offset, size, prot, flags, false, std::nullopt);
  } catch (...) {
    closeLogged(fd, pathText);
    if (created_) ::unlinkat(folder.getFd(), name.c_str(), 0);
    throw;
  }
  closeLogged(fd, pathText);
}

ScopedSharedMem::~ScopedSharedMem() {
  if (created_) {
    const std::string path = Path(dir_).join(name_).posix_str();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && std::uncaught_exceptions() == 0) {
      TOLV_LOG_ERROR("failed to unlink shm path: [%s], err[%m]", path.c_str());
    }
  }
}

void ScopedSharedMem::bzero() { std::memset(map->get(), 0, size_); }

}  // namespace tolvkit
