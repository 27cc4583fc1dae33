#include <tolvkit/fs/own_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <tolvkit/fs/same_file.h>

namespace tolvkit {

namespace {

// A planted name can be swapped again between two steps; after this many rounds give up.
constexpr int kAttempts = 8;

bool isOwn(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid(); }

// What another user may have put at the name: anything of theirs, a link (removing a link's name
// leaves its target untouched). Our own other nodes (a device, a fifo) were put there on purpose.
bool isPlanted(const struct stat& st) {
  return st.st_uid != ::geteuid() || S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1);
}

int openFlags(int flags) {
  // O_NONBLOCK: a fifo swapped in after the lstat must not hang the open; it is refused below.
  return (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
}

// Finishes an open descriptor of our own file: blocking again, truncated when asked.
int finish(int fd, int flags) {
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 ||
      ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0)) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int openOwnFile(const std::string& path, int flags, mode_t mode) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
      if (errno != ENOENT) return -1;
      if ((flags & O_CREAT) == 0) return -1;
      const int fd = ::open(path.c_str(), openFlags(flags) | O_CREAT | O_EXCL, mode);
      if (fd >= 0) return finish(fd, flags & ~O_TRUNC);
      if (errno != EEXIST) return -1;
      continue;
    }
    if (S_ISDIR(named.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    if (!isOwn(named)) {
      if (!isPlanted(named)) {
        errno = EEXIST;
        return -1;
      }
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
      continue;
    }
    const int fd = ::open(path.c_str(), openFlags(flags));
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;
      return -1;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && isOwn(opened) && isSameFile(opened, named)) {
      return finish(fd, flags);
    }
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

std::FILE* openOwnStream(const std::string& path, int flags, mode_t mode) {
  const int fd = openOwnFile(path, flags, mode);
  if (fd < 0) return nullptr;
  const char* streamMode = (flags & O_ACCMODE) == O_RDONLY ? "r" : (flags & O_ACCMODE) == O_RDWR ? "r+" : "w";
  if ((flags & O_APPEND) != 0) streamMode = (flags & O_ACCMODE) == O_RDWR ? "a+" : "a";
  std::FILE* stream = ::fdopen(fd, streamMode);
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return stream;
}

}  // namespace tolvkit
