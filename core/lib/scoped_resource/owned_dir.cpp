#include <tolvkit/scoped_resource/owned_dir.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>

#include "temp_names.h"

namespace tolvkit {

namespace {

constexpr int kClaimRounds = 5;

bool isOwnedPrivateDir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

ScopedFd openOwnedDir(const Path& dir) {
  ScopedFd fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (::fstat(fd.getFd(), &st) != 0) {
    TOLV_THROW_ERRNO(errno, "failed to fstat[%s]", dir.posix_str().c_str());
  }
  if (!isOwnedPrivateDir(st)) {
    TOLV_THROW(exception::NoPerm, "unsafe folder[%s], owner[%u], mode[%o]", dir.posix_str().c_str(),
               static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
  }
  return fd;
}

bool isPrivateDir(const Path& dir) {
  const int fd = ::open(dir.posix_str().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool result = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                      (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
  ::close(fd);
  return result;
}

bool ensurePrivateDir(const Path& dir) {
  if (::mkdir(dir.posix_str().c_str(), 0700) != 0 && errno != EEXIST) return false;
  return isPrivateDir(dir);
}

Path setAside(const Path& path) {
  const std::string from = path.posix_str();
  // A fresh folder of ours holds the entry: its name is unique, and nobody else can put anything in it.
  std::vector<char> folder = temp_names::writable(from + ".set-aside-XXXXXX");
  if (::mkdtemp(folder.data()) == nullptr) TOLV_THROW_ERRNO(errno, "failed to create folder for[%s]", from.c_str());
  const Path to = Path(folder.data()).join(path.basename());
  if (::rename(from.c_str(), to.posix_str().c_str()) != 0) {
    const int err = errno;
    ::rmdir(folder.data());
    TOLV_THROW_ERRNO(err, "failed to set aside[%s]", from.c_str());
  }
  return to;
}

ScopedFd claimOwnedDir(const Path& dir, mode_t mode) {
  const std::string path = dir.posix_str();
  for (int round = 1;; ++round) {
    if (::mkdir(path.c_str(), mode) == 0) {
      // mkdir applied the umask; the folder gets the bits asked for.
      if (::chmod(path.c_str(), mode) != 0) TOLV_THROW_ERRNO(errno, "failed to chmod[%s]", path.c_str());
    } else if (errno != EEXIST) {
      TOLV_THROW_ERRNO(errno, "failed to create folder[%s]", path.c_str());
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT && round < kClaimRounds) continue;
      TOLV_THROW_ERRNO(errno, "failed to stat[%s]", path.c_str());
    }
    if (isOwnedPrivateDir(st) || round == kClaimRounds) return openOwnedDir(dir);
    const Path aside = setAside(dir);
    TOLV_LOG_WARN("set aside [%s] as [%s]: owner[%u], mode[%o]", path.c_str(), aside.posix_str().c_str(),
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode));
  }
}

}  // namespace tolvkit
