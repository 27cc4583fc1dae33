#include <tolvkit/scoped_resource/owned_dir.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <tolvkit/checksum/random.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/log/log.h>

namespace tolvkit {

namespace {

constexpr int kClaimRounds = 5;
constexpr int kSetAsideNames = 20;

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

Path setAside(const Path& path) {
  const std::string from = path.posix_str();
  for (int attempt = 0; attempt < kSetAsideNames; ++attempt) {
    const std::string to = from + ".set-aside-" + randomString(6, "abcdefghijklmnopqrstuvwxyz0123456789");
    // RENAME_NOREPLACE is Linux's; a link test first keeps the rename portable and an existing name is kept.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (errno != ENOENT) TOLV_THROW_ERRNO(errno, "failed to stat[%s]", to.c_str());
    if (::rename(from.c_str(), to.c_str()) == 0) return Path(to);
    if (errno != EEXIST && errno != ENOTEMPTY && errno != EISDIR && errno != ENOTDIR) {
      TOLV_THROW_ERRNO(errno, "failed to set aside[%s]", from.c_str());
    }
  }
  TOLV_THROW(exception::FileExist, "no free name to set aside[%s]", from.c_str());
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
