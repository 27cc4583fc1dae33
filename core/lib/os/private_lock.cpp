#include <tolvkit/os/private_lock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/fs/entry_rename.h>
#include <tolvkit/fs/same_file.h>
#include <tolvkit/log/log.h>
#include <tolvkit/os/bounded_lock.h>

namespace tolvkit::os {

namespace {

// Rounds in which the file at the name changed under us before we give up.
constexpr int kRounds = 64;

// A new private file locked with `operation` put at `path` in place of `judged`; null when another process
// of the owner's replaced `judged` first (its file is at the name again).
std::unique_ptr<ScopedFlock> replace(const Path& path, const struct stat& judged, int operation) {
  const std::string name = path.posix_str();
  std::string pattern = name + ".renew-XXXXXX";
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  const int fd = ::mkstemp(temp.data());  // 0600
  if (fd < 0) TOLV_THROW_ERRNO(errno, "failed to create a lock file beside [%s]", name.c_str());
  const std::string tempName(temp.data());
  std::unique_ptr<ScopedFlock> lock;
  struct stat made {};
  try {
    // The file made is the one locked, never what its name may lead to by then; no one else has it yet, so
    // the lock is free.
    lock = std::make_unique<ScopedFlock>(ScopedFd::adopt(fd, Path(tempName)), operation | LOCK_NB, true);
    if (::fstat(lock->getFd(), &made) != 0) TOLV_THROW_ERRNO(errno, "failed to stat [%s]", tempName.c_str());
    const int err = platform::exchangeEntries(AT_FDCWD, tempName.c_str(), AT_FDCWD, name.c_str());
    if (err == ENOENT) {
      ::unlink(tempName.c_str());
      return nullptr;  // the name is empty: the next round says so
    }
    if (err != 0) TOLV_THROW_ERRNO(err, "failed to put a new lock file at [%s]", name.c_str());
  } catch (...) {
    ::unlink(tempName.c_str());
    throw;
  }
  struct stat back {};
  if (::lstat(tempName.c_str(), &back) == 0 && isSameFile(back, judged)) {
    ::unlink(tempName.c_str());
    // What an interrupted renewal of the old file left is of no use now.
    ::unlink((name + ".renew").c_str());
    TOLV_LOG_WARN("gave the lock file [%s] a new file: the old one was open to others", name.c_str());
    return lock;
  }
  // Another process of the owner's put its new file there first, and may hold it: it goes back.
  const int err = platform::exchangeEntries(AT_FDCWD, tempName.c_str(), AT_FDCWD, name.c_str());
  if (err != 0) TOLV_THROW_ERRNO(err, "failed to put back the lock file at [%s]", name.c_str());
  if (::lstat(tempName.c_str(), &back) == 0 && isSameFile(back, made)) ::unlink(tempName.c_str());
  return nullptr;
}

}  // namespace

std::unique_ptr<ScopedFlock> lockPrivately(const Path& path, int operation, std::chrono::milliseconds bound) {
  const std::string name = path.posix_str();
  for (int round = 0; round < kRounds; ++round) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && isRenewalPending(path)) {
      if (auto lock = replace(path, st, operation)) return lock;
      continue;
    }
    auto lock = lockWithin(path, operation, bound);
    struct stat held {};
    if (::fstat(lock->getFd(), &held) != 0) TOLV_THROW_ERRNO(errno, "failed to stat [%s]", name.c_str());
    if ((held.st_mode & (S_IRWXG | S_IRWXO)) == 0) return lock;
  }
  TOLV_THROW_ERRNO(EBUSY, "the lock file [%s] kept changing", name.c_str());
}

std::unique_ptr<ScopedFlock> lockPrivately(const Path& path, ScopedFd file, int operation,
                                           std::chrono::milliseconds bound) {
  struct stat judged {};
  if (::fstat(file.getFd(), &judged) != 0) TOLV_THROW_ERRNO(errno, "failed to stat [%s]", path.posix_str().c_str());
  std::unique_ptr<ScopedFlock> lock = (judged.st_mode & (S_IRWXG | S_IRWXO)) != 0 || isRenewalPending(path)
                                          ? replace(path, judged, operation)
                                          : lockWithin(std::move(file), operation, bound);
  if (lock && nameLeadsTo(path.posix_str(), lock->getFd())) return lock;
  return nullptr;
}

}  // namespace tolvkit::os
