#include <tolvkit/os/private_lock.h>

#include <fcntl.h>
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
#include <tolvkit/fs/own_file.h>
#include <tolvkit/fs/same_file.h>
#include <tolvkit/log/log.h>
#include <tolvkit/os/bounded_lock.h>
#include <tolvkit/os/renewal_moments.h>

namespace tolvkit::os {

namespace {

// Rounds in which the file at the name changed under us before we give up.
constexpr int kRounds = 64;

// The turn of one of the owner's processes to judge a lock file and give it a new one: an exclusive lock on
// "<name>.renewing", a file of the owner's own that only renewers open, so that no two of them put a file at the name
// at once and none waits for a stranger who holds the old file. Held only while the name is judged and given its new
// file; the name goes before the lock does, and a renewer that then finds the file it waited for gone from it takes
// the next turn. One killed in its turn leaves the file, which the next renewer uses.
class RenewalTurn {
 public:
  RenewalTurn(const std::string& name, std::chrono::milliseconds bound) : name_(name + ".renewing") {
    for (int round = 0; round < kRounds; ++round) {
      // A name someone else planted is removed unopened (openOwnFile): no stranger's file is locked.
      const int fd = openOwnFile(name_, O_RDWR | O_CREAT, 0600);
      if (fd < 0) TOLV_THROW_ERRNO(errno, "failed to open [%s]", name_.c_str());
      lock_ = lockWithin(ScopedFd::adopt(fd, Path(name_)), LOCK_EX, bound);
      if (nameLeadsTo(name_, lock_->getFd())) return;
    }
    TOLV_THROW_ERRNO(EBUSY, "the lock file [%s] kept changing", name_.c_str());
  }
  RenewalTurn(const RenewalTurn&) = delete;
  RenewalTurn& operator=(const RenewalTurn&) = delete;
  ~RenewalTurn() {
    if (nameLeadsTo(name_, lock_->getFd())) ::unlink(name_.c_str());
  }

 private:
  std::string name_;
  std::unique_ptr<ScopedFlock> lock_;
};

// A new private file locked with `operation` put at `path` in place of `judged`; null when another process
// put another file at the name meanwhile (that file is at the name again). For one in its RenewalTurn.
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
    currentRenewalMoments().exchanging(path);
    const int err = platform::exchangeEntries(AT_FDCWD, tempName.c_str(), AT_FDCWD, name.c_str());
    currentRenewalMoments().exchanged(path);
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
  // Someone put another file at the name since it was judged, and may hold it: it goes back.
  currentRenewalMoments().exchanging(path);
  const int err = platform::exchangeEntries(AT_FDCWD, tempName.c_str(), AT_FDCWD, name.c_str());
  currentRenewalMoments().exchanged(path);
  if (err != 0) TOLV_THROW_ERRNO(err, "failed to put back the lock file at [%s]", name.c_str());
  if (::lstat(tempName.c_str(), &back) == 0 && isSameFile(back, made)) ::unlink(tempName.c_str());
  return nullptr;
}

}  // namespace

std::unique_ptr<ScopedFlock> lockPrivately(const Path& path, int operation, std::chrono::milliseconds bound) {
  const std::string name = path.posix_str();
  for (int round = 0; round < kRounds; ++round) {
    if (isRenewalPending(path)) {
      const RenewalTurn turn(name, bound);
      // Judged again in the turn: the renewer before may have given the name its new file, which it holds.
      struct stat st {};
      if (::lstat(name.c_str(), &st) == 0 && isRenewalPending(path)) {
        if (auto lock = replace(path, st, operation)) return lock;
        continue;
      }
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
  std::unique_ptr<ScopedFlock> lock;
  if ((judged.st_mode & (S_IRWXG | S_IRWXO)) != 0 || isRenewalPending(path)) {
    const RenewalTurn turn(path.posix_str(), bound);
    // A fellow process whose turn came first gave the name its new file.
    if (!nameLeadsTo(path.posix_str(), file.getFd())) return nullptr;
    lock = replace(path, judged, operation);
  } else {
    lock = lockWithin(std::move(file), operation, bound);
  }
  if (lock && nameLeadsTo(path.posix_str(), lock->getFd())) return lock;
  return nullptr;
}

}  // namespace tolvkit::os
