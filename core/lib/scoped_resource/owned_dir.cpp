#include <tolvkit/scoped_resource/owned_dir.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/fs/entry_rename.h>
#include <tolvkit/fs/same_file.h>
#include <tolvkit/log/log.h>

#include "temp_names.h"

namespace tolvkit {

namespace {

// Rounds in which someone emptied the name between our move and our exchange before we give up.
constexpr int kPlaceRounds = 64;

// "<prefix>.set-aside-XXXXXX" holds what was at `name`, its prefix asidePrefix(name).
constexpr const char* kAsideInfix = ".set-aside-";
// "<prefix>.set-aside-XXXXXX/<prefix>.taken-over": the folder set aside privately was taken over whole.
constexpr const char* kTakenOverSuffix = ".taken-over";
// A name up to this long is its set-aside's prefix whole; a longer one is cut to kCutPrefix bytes at most, so that
// no set-aside name passes what a name may hold. The cut is more than the mark's suffix shorter than any name it
// comes from: the mark never takes the name of the entry beside it.
constexpr size_t kWholePrefix = 64;
constexpr size_t kCutPrefix = 48;

std::string asidePrefix(const std::string& name) {
  if (name.size() <= kWholePrefix) return name;
  size_t cut = kCutPrefix;
  // Never in the middle of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

bool isOwnedPrivateDir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A raw descriptor closed with the scope.
class HeldFd {
 public:
  explicit HeldFd(int fd) : fd_(fd) {}
  ~HeldFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder `path` names, links followed: the caller chose it.
int openFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) TOLV_THROW_ERRNO(errno, "failed to open folder[%s]", path.c_str());
  return fd;
}

// A new folder "<prefix>.set-aside-XXXXXX" of ours beside `name`; its entry name.
std::string makeAsideFolder(const Path& name) {
  std::vector<char> folder = temp_names::writable(
      name.dirname().join(asidePrefix(name.basename().posix_str())).posix_str() + kAsideInfix + "XXXXXX");
  if (::mkdtemp(folder.data()) == nullptr) {
    TOLV_THROW_ERRNO(errno, "failed to create folder for[%s]", name.posix_str().c_str());
  }
  return Path(folder.data()).basename().posix_str();
}

// Opens the entry `name` of `parent` as a folder of ours only we may change.
int openOwnedAt(int parent, const std::string& name, const std::string& shown) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) TOLV_THROW_ERRNO(errno, "failed to open folder[%s]", shown.c_str());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !isOwnedPrivateDir(st)) {
    ::close(fd);
    TOLV_THROW(exception::NoPerm, "unsafe folder[%s]", shown.c_str());
  }
  return fd;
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

bool placeEntry(int fromDir, const std::string& from, int toDir, const std::string& to) {
  for (int round = 0; round < kPlaceRounds; ++round) {
    int err = platform::renameNoReplace(fromDir, from.c_str(), toDir, to.c_str());
    if (err == 0) return false;
    if (err != EEXIST) TOLV_THROW_ERRNO(err, "failed to move[%s] to[%s]", from.c_str(), to.c_str());
    err = platform::exchangeEntries(fromDir, from.c_str(), toDir, to.c_str());
    if (err == 0) return true;
    // ENOENT: the name was emptied after the move found it held; the next round takes it as it is then.
    if (err != ENOENT) TOLV_THROW_ERRNO(err, "failed to exchange[%s] with[%s]", from.c_str(), to.c_str());
  }
  TOLV_THROW_ERRNO(EBUSY, "the name[%s] kept changing", to.c_str());
}

namespace {

// takeOverFolderTree of the open folder `fd`, named `shown`, raising by errno.
void takeOverTree(int fd, const std::string& shown) {
  try {
    takeOverFolderTree(fd, Path(shown));
  } catch (const std::filesystem::filesystem_error& e) {
    TOLV_THROW_ERRNO(e.code().value(), "failed to take over the folder set aside[%s]: %s", shown.c_str(), e.what());
  }
}

// Makes the folder `name` of `aside` (a folder of ours no one else may change) and every folder below it the
// effective user's and private, each through a descriptor of its own: whoever kept one open or works in one adds no
// names to it any more. Anything else (a file, a link) is left as it is: changing it would change what it shares
// with other names.
void takeOverAside(int aside, const std::string& name, const std::string& shown) {
  const HeldFd fd(::openat(aside, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return;
    TOLV_THROW_ERRNO(errno, "failed to open the folder set aside[%s]", shown.c_str());
  }
  takeOverTree(fd.get(), shown);
}

// Whether the folder set aside `aside`, its prefix `name`, bears the mark of a take-over that finished: a regular
// file of ours, which in a folder of ours no one else can have put there.
bool isTakenOver(int aside, const std::string& name) {
  struct stat st {};
  return ::fstatat(aside, (name + kTakenOverSuffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == ::geteuid();
}

// Marks the folder set aside `aside` (named `shown`), its prefix `name`, as taken over whole. Without the mark
// the next finishSetAsides only takes it over again.
void markTakenOver(int aside, const std::string& name, const std::string& shown) {
  const int fd =
      ::openat(aside, (name + kTakenOverSuffix).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    TOLV_LOG_WARN("failed to mark [%s] as taken over, errno[%d]", shown.c_str(), errno);
    return;
  }
  ::close(fd);
}

Path moveAside(int dirFd, const std::string& entry, const Path& name, bool takeOver) {
  // A fresh folder of ours holds the entry: its name is unique, and nobody else can put anything in it.
  const std::string folder = makeAsideFolder(name);
  const Path parent = name.dirname();
  const std::string base = name.basename().posix_str();
  const HeldFd parentFd(openFolder(parent.posix_str()));
  const Path moved = Path(parent).join(folder).join(base);
  try {
    const HeldFd aside(openOwnedAt(parentFd.get(), folder, Path(parent).join(folder).posix_str()));
    if (::renameat(dirFd, entry.c_str(), aside.get(), base.c_str()) != 0) {
      TOLV_THROW_ERRNO(errno, "failed to set aside[%s]", entry.c_str());
    }
    if (takeOver) {
      takeOverAside(aside.get(), base, moved.posix_str());
      markTakenOver(aside.get(), folder.substr(0, folder.rfind(kAsideInfix)), moved.posix_str());
    }
  } catch (const exception::Exception&) {
    // Empty unless the entry went in: then it stays set aside.
    ::unlinkat(parentFd.get(), folder.c_str(), AT_REMOVEDIR);
    throw;
  }
  return moved;
}

}  // namespace

Path setAside(int dirFd, const std::string& entry, const Path& name) { return moveAside(dirFd, entry, name, false); }

Path setAsidePrivately(int dirFd, const std::string& entry, const Path& name) {
  return moveAside(dirFd, entry, name, true);
}

std::vector<Path> finishSetAsides(int dirFd, const Path& dir) {
  std::vector<std::string> names;
  try {
    names = entryNames(dirFd, dir);
  } catch (const std::filesystem::filesystem_error& e) {
    TOLV_THROW_ERRNO(e.code().value(), "failed to list[%s]: %s", dir.posix_str().c_str(), e.what());
  }
  std::vector<Path> finished;
  for (const std::string& name : names) {
    const size_t infix = name.rfind(kAsideInfix);
    if (infix == std::string::npos || infix == 0) continue;
    const std::string shown = Path(dir).join(name).posix_str();
    const HeldFd aside(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (aside.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      TOLV_THROW_ERRNO(errno, "failed to open the folder set aside[%s]", shown.c_str());
    }
    struct stat st {};
    if (::fstat(aside.get(), &st) != 0) TOLV_THROW_ERRNO(errno, "failed to fstat[%s]", shown.c_str());
    // Only a folder of ours that no one else may change can be one we made; another user's is no set-aside of ours.
    const std::string base = name.substr(0, infix);
    if (!isOwnedPrivateDir(st) || isTakenOver(aside.get(), base)) continue;
    // It and what it holds: the entry set aside, whatever the take-over had reached.
    takeOverTree(aside.get(), shown);
    markTakenOver(aside.get(), base, shown);
    finished.emplace_back(shown);
  }
  return finished;
}

namespace {

// Whether the entry `name` of `parent` is a folder of ours that no one else may change (never followed).
bool isOwnedAt(int parent, const std::string& name) {
  struct stat st {};
  return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isOwnedPrivateDir(st);
}

}  // namespace

ScopedFd claimOwnedDir(const Path& dir, mode_t mode) {
  try {
    return openOwnedDir(dir);
  } catch (const exception::Exception&) {
    // Missing, or not ours alone: a fresh one takes the name.
  }
  const std::string path = dir.posix_str();
  const std::string name = dir.basename().posix_str();
  const HeldFd parent(openFolder(dir.dirname().posix_str()));
  // Made inside a new private folder, where nobody else can reach it before it is complete, then put at the
  // name in one step: neither taking the name again nor planting a link there can win it.
  const std::string asideName = makeAsideFolder(dir);
  const std::string asidePath = dir.dirname().join(asideName).posix_str();
  const HeldFd aside(openOwnedAt(parent.get(), asideName, asidePath));
  struct stat made {};
  bool exchanged = false;
  // Another claimer of ours (the same user at the same moment) may put its folder at the name first: that
  // one is taken as it is, never set aside, for it may be in use already.
  bool found = false;
  try {
    if (::mkdirat(aside.get(), name.c_str(), mode) != 0) {
      TOLV_THROW_ERRNO(errno, "failed to create folder[%s/%s]", asidePath.c_str(), name.c_str());
    }
    const HeldFd fresh(openOwnedAt(aside.get(), name, asidePath + "/" + name));
    // mkdir applied the umask; the folder gets the bits asked for, on the folder itself.
    if (::fchmod(fresh.get(), mode) != 0 || ::fstat(fresh.get(), &made) != 0) {
      TOLV_THROW_ERRNO(errno, "failed to chmod[%s/%s]", asidePath.c_str(), name.c_str());
    }
    for (int round = 0;; ++round) {
      if (round == kPlaceRounds) TOLV_THROW_ERRNO(EBUSY, "the name[%s] kept changing", path.c_str());
      int err = platform::renameNoReplace(aside.get(), name.c_str(), parent.get(), name.c_str());
      if (err == 0) break;
      if (err != EEXIST) TOLV_THROW_ERRNO(err, "failed to move[%s] to[%s]", name.c_str(), path.c_str());
      found = isOwnedAt(parent.get(), name);
      if (found) break;
      err = platform::exchangeEntries(aside.get(), name.c_str(), parent.get(), name.c_str());
      // ENOENT: the name was emptied after the move found it held; the next round takes it as it is then.
      if (err == ENOENT) continue;
      if (err != 0) TOLV_THROW_ERRNO(err, "failed to exchange[%s] with[%s]", name.c_str(), path.c_str());
      if (!isOwnedAt(aside.get(), name)) {
        exchanged = true;
        break;
      }
      // A fellow claimer's folder came in between our look and our exchange: it goes back to the name.
      err = platform::exchangeEntries(aside.get(), name.c_str(), parent.get(), name.c_str());
      if (err != 0) TOLV_THROW_ERRNO(err, "failed to put back[%s]", path.c_str());
    }
  } catch (...) {
    ::unlinkat(aside.get(), name.c_str(), AT_REMOVEDIR);
    ::unlinkat(parent.get(), asideName.c_str(), AT_REMOVEDIR);
    throw;
  }
  if (found) {
    // Ours stays unused where it was made.
    ::unlinkat(aside.get(), name.c_str(), AT_REMOVEDIR);
  } else if (exchanged) {
    struct stat old {};
    ::fstatat(aside.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW);
    TOLV_LOG_WARN("set aside [%s] as [%s/%s]: owner[%u], mode[%o]", path.c_str(), asidePath.c_str(), name.c_str(),
                  static_cast<unsigned>(old.st_uid), static_cast<unsigned>(old.st_mode));
  }
  if (!exchanged && ::unlinkat(parent.get(), asideName.c_str(), AT_REMOVEDIR) != 0) {
    TOLV_LOG_WARN("failed to remove the empty folder [%s], errno[%d]", asidePath.c_str(), errno);
  }
  if (found) return openOwnedDir(dir);
  // A fellow claimer that set ours aside a moment puts it back at once.
  for (int round = 0;; ++round) {
    ScopedFd claimed = openOwnedDir(dir);
    struct stat st {};
    if (::fstat(claimed.getFd(), &st) == 0 && isSameFile(st, made)) return claimed;
    if (round == kPlaceRounds) break;
    ::sched_yield();
  }
  TOLV_THROW(exception::NoPerm, "folder[%s] was replaced after it was made", path.c_str());
}

namespace {

// Whether the entry `asideName` of `parent` is a folder set aside of ours holding what was at `base`: not another
// user's folder, nor another claimer's in the making (holding nothing yet, or the fresh folder it is about to place).
bool holdsWhatWasSetAside(int parent, const std::string& asideName, const std::string& base) {
  const HeldFd aside(::openat(parent, asideName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (aside.get() < 0 || ::fstat(aside.get(), &st) != 0 || !isOwnedPrivateDir(st)) return false;
  return ::fstatat(aside.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !isOwnedPrivateDir(st);
}

// Removes the folder set aside `asideName` of `parent` (named `parentPath`) of what was at `base`, if it still is one.
void removeSetAside(int parent, const std::string& asideName, const std::string& base, const Path& parentPath) {
  const std::string shown = Path(parentPath).join(asideName).posix_str();
  if (!holdsWhatWasSetAside(parent, asideName, base)) return;
  try {
    const HeldFd aside(::openat(parent, asideName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (aside.get() < 0) return;
    takeOverFolderTree(aside.get(), Path(shown));
    removeTakenOverTree(parent, asideName, Path(shown));
    TOLV_LOG_INFO("removed [%s], set aside by an earlier claim", shown.c_str());
  } catch (const std::filesystem::filesystem_error& e) {
    TOLV_LOG_WARN("failed to remove [%s], set aside by an earlier claim: %s", shown.c_str(), e.what());
  }
}

}  // namespace

ScopedFd claimOwnedDirKeepingLastSetAside(const Path& dir, mode_t mode) {
  try {
    return openOwnedDir(dir);
  } catch (const exception::Exception&) {
    // Something else holds the name: what earlier claims set aside is looked for before this one adds its own.
  }
  const Path parentPath = dir.dirname();
  const std::string base = dir.basename().posix_str();
  const HeldFd parent(openFolder(parentPath.posix_str()));
  std::vector<std::string> earlier;
  try {
    for (std::string& name : entryNames(parent.get(), parentPath)) {
      // Judged now too: one that another claimer is still making is not an earlier claim's.
      if (name.rfind(base + kAsideInfix, 0) == 0 && holdsWhatWasSetAside(parent.get(), name, base)) {
        earlier.push_back(std::move(name));
      }
    }
  } catch (const std::filesystem::filesystem_error& e) {
    TOLV_LOG_WARN("failed to look for what earlier claims of [%s] set aside: %s", dir.posix_str().c_str(), e.what());
  }
  ScopedFd claimed = claimOwnedDir(dir, mode);
  for (const std::string& name : earlier) removeSetAside(parent.get(), name, base, parentPath);
  return claimed;
}

bool ownFlagFileExists(const Path& file) {
  const int folder = ::open(file.dirname().posix_str().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  const HeldFd held(folder);
  struct stat st {};
  if (::fstat(folder, &st) != 0 || !isOwnedPrivateDir(st)) return false;
  // Nobody else can change the folder: its entry is the one judged.
  if (::fstatat(folder, file.basename().posix_str().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace tolvkit
