#include <tolvkit/fs/dir.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fmt/log_shown.h>
#include <tolvkit/fs/same_file.h>

#include "folder_walk.h"

namespace tolvkit {

namespace fs = std::filesystem;

void rmdir_recursively(const Path& path) { fs::remove_all(fs::path(path.posix_str())); }

void cpdir_recursively(const Path& from, const Path& to) {
  fs::copy(fs::path(from.posix_str()), fs::path(to.posix_str()), fs::copy_options::recursive);
}

namespace {

// The name of a renewal's copy, beside its file, until it is renamed over it.
constexpr const char* kRenewalSuffix = ".renew";

// A descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr const char* kChmod = "chmod_recursively";

[[noreturn]] void throwFsError(const std::string& path, int err, const char* operation = kChmod) {
  throw fs::filesystem_error(operation, fs::path(path), std::error_code(err, std::generic_category()));
}

// The names in the open folder `fd` but "." and "..", read through a copy of its descriptor; 0 or the errno in `err`.
std::vector<std::string> readNames(int fd, int& err) {
  std::vector<std::string> names;
  const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* stream = listed < 0 ? nullptr : ::fdopendir(listed);
  if (stream == nullptr) {
    err = errno;
    if (listed >= 0) ::close(listed);
    return names;
  }
  // The copy shares its place in the folder with `fd` and every other copy: the listing starts at the beginning
  // whoever read before, and leaves it there for whoever reads next.
  ::rewinddir(stream);
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  err = errno;
  ::rewinddir(stream);
  ::closedir(stream);
  return names;
}

// The names in the walk's current folder.
std::vector<std::string> namesHere(const FolderWalk& walk) {
  int err = 0;
  std::vector<std::string> names = readNames(walk.fd(), err);
  if (err != 0) walk.fail(walk.path(), err);
  return names;
}

// The new permission bits of an entry from its current ones.
using ModeChange = mode_t (*)(mode_t current, mode_t argument);

mode_t fixedMode(mode_t /*current*/, mode_t mode) { return mode; }
mode_t withoutBits(mode_t current, mode_t taken) { return current & 07777 & ~taken; }

// Sets `mode` on the entry `name` of `dirFd`, found as `seen`, through a descriptor of it opened without
// following a link: a folder, a regular file or a FIFO. 0 or the errno: ELOOP when it is a link (now),
// ENOENT when another entry took the name, EOPNOTSUPP for another kind (opening a device or a socket is not
// without effects).
int chmodOpened(int dirFd, const std::string& name, const struct stat& seen, mode_t mode) {
  if (!S_ISDIR(seen.st_mode) && !S_ISREG(seen.st_mode) && !S_ISFIFO(seen.st_mode)) return EOPNOTSUPP;
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!isSameFile(st, seen)) {
    err = ENOENT;
  } else if (::fchmod(fd, mode) != 0) {
    err = errno;
  }
  ::close(fd);
  return err;
}

// What a walk that takes bits away does beyond setting them: over a tree that others could change, it takes their
// folders over and leaves what has a second name, which may be theirs for a file elsewhere. The regular files it
// leaves with their bits for renewFiles are those that `pick`, when given, chooses among the files that would lose
// bits, and those whose renewal was cut short.
struct Tightening {
  const std::function<bool(const Path&)>* pick;
  Restriction left;
};

// Changes the bits of `name` inside `dirFd` (named `shown()` in errors and lists) unless it is a symbolic link or
// an entry of another file system than `device`, when given (one mounted there). With `tightening`, a folder of
// another owner is left for the walk to take over once it is in it, an entry with a second name keeps its bits and
// is listed, and a regular file that would lose bits and that the pick chooses keeps them and is listed for renewal.
// Returns the entry's type bits, or 0 when it was left alone.
// An entry below the root that is gone by the time it is reached (removed or renamed by its
// program while the walk runs) is skipped.
mode_t chmodEntry(int dirFd, const std::string& name, const std::function<std::string()>& shown,
                  std::optional<dev_t> device, ModeChange change, mode_t argument, Tightening* tightening) {
  const bool below = dirFd != AT_FDCWD;
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (below && errno == ENOENT) return 0;
    throwFsError(shown(), errno);
  }
  if (S_ISLNK(st.st_mode) || (device && st.st_dev != *device)) return 0;
  // Its owner could give back any bit taken by name: the walk changes it on its descriptor, the owner first.
  if (tightening != nullptr && S_ISDIR(st.st_mode) && st.st_uid != ::geteuid()) return S_IFDIR;
  const mode_t mode = change(st.st_mode, argument);
  if (mode == (st.st_mode & 07777)) return st.st_mode & S_IFMT;
  if (tightening != nullptr) {
    // Its bits go with the renewal, which gives the name a new private file: until then the file still shows
    // that it is to be renewed, whenever the renewal is cut short. The file's other names keep the old one.
    if (tightening->pick != nullptr && S_ISREG(st.st_mode)) {
      Path file(shown());
      if ((*tightening->pick)(file)) {
        tightening->left.renewals.push_back(std::move(file));
        return S_IFREG;
      }
    }
    // Its bits are the other name's too, which may be another user's for a file elsewhere.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
      tightening->left.linked.emplace_back(shown());
      return st.st_mode & S_IFMT;
    }
  }
  // NOFOLLOW also covers an entry swapped for a link after the fstatat.
  if (::fchmodat(dirFd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    // Refused for a link, and wherever the system cannot change an entry's bits without following it:
    // the entry is then changed through a descriptor of its own.
    if (err == EOPNOTSUPP) err = chmodOpened(dirFd, name, st, mode);
    if (err == ELOOP || (below && err == ENOENT)) return 0;
    if (err != 0) throwFsError(shown(), err);
  }
  return st.st_mode & S_IFMT;
}

// Makes the walk's folder the effective user's with `mode`, on its descriptor, the owner first: until then its owner
// could give back any bits taken from it. What it holds is to be listed only after.
void takeFolder(FolderWalk& walk, mode_t mode) {
  const struct stat& st = walk.status();
  if (st.st_uid != ::geteuid() && ::fchown(walk.fd(), ::geteuid(), ::getegid()) != 0) walk.fail(walk.path(), errno);
  if ((st.st_mode & 07777) != mode && ::fchmod(walk.fd(), mode) != 0) walk.fail(walk.path(), errno);
}

void chmodEntries(FolderWalk& walk, ModeChange change, mode_t argument, Tightening* tightening) {
  // Another user's folder, left by name by the walk above: nothing in it moves on the walk's way once it is taken.
  if (tightening != nullptr && walk.status().st_uid != ::geteuid()) {
    takeFolder(walk, change(walk.status().st_mode, argument));
  }
  const std::vector<std::string> names = namesHere(walk);
  const dev_t device = walk.status().st_dev;
  for (const std::string& name : names) {
    const auto shown = [&] { return walk.pathOf(name); };
    if (chmodEntry(walk.fd(), name, shown, device, change, argument, tightening) == S_IFDIR) walk.enter(name);
  }
  if (tightening == nullptr || tightening->pick == nullptr) return;
  // A renewal cut short left its copy beside the file, which may have its bits taken already.
  const std::string suffix = kRenewalSuffix;
  for (const std::string& name : names) {
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string file = name.substr(0, name.size() - suffix.size());
    struct stat st {};
    if (::fstatat(walk.fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) continue;  // listed already when picked
    const Path filePath(walk.pathOf(file));
    if ((*tightening->pick)(filePath)) tightening->left.renewals.push_back(filePath);
  }
}

void chmodTree(const Path& path, ModeChange change, mode_t argument, Tightening* tightening = nullptr) {
  const std::string root = path.posix_str();
  const auto shown = [&] { return root; };
  if (chmodEntry(AT_FDCWD, root, shown, std::nullopt, change, argument, tightening) != S_IFDIR) return;
  const OwnedFd top(::openat(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) {
    if (errno == ELOOP) return;  // a link since it was examined
    throwFsError(root, errno);
  }
  FolderWalk walk(kChmod, root, false);
  walk.run(top.get(), [&](FolderWalk& folder) { chmodEntries(folder, change, argument, tightening); });
}

// Takes the group and other bits from the tree at `path`; what it left for renewal (what `pick`, when given, chose)
// and for having another name.
Restriction restrictTree(const Path& path, const std::function<bool(const Path&)>* pick) {
  Tightening tightening{pick, {}};
  chmodTree(path, withoutBits, S_IRWXG | S_IRWXO, &tightening);
  return std::move(tightening.left);
}

}  // namespace

void chmod_recursively(const Path& path, fs::perms permissions) {
  chmodTree(path, fixedMode, static_cast<mode_t>(permissions & fs::perms::mask));
}

std::vector<Path> restrictToOwner(const Path& path) { return restrictTree(path, nullptr).linked; }

std::vector<std::string> entryNames(int dirFd, const Path& path) {
  int err = 0;
  std::vector<std::string> names = readNames(dirFd, err);
  if (err != 0) throwFsError(path.posix_str(), err, "entryNames");
  return names;
}

namespace {

constexpr const char* kTakeOver = "takeOverFolderTree";

// Makes the walk's folder the effective user's with mode 0700, on its descriptor, the owner first: until then its
// owner could give back any bits taken from it. Then has the walk enter its folders, which no one else can change
// from now on. A folder another file system is mounted at is not the tree's: one a user mounted for themselves
// (FUSE) even root cannot look into, and what is in it is theirs; the folder above it is closed all the same.
void takeOverFolder(FolderWalk& walk) {
  takeFolder(walk, 0700);
  const dev_t device = walk.status().st_dev;
  for (const std::string& name : namesHere(walk)) {
    struct stat entry {};
    if (::fstatat(walk.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == EACCES) continue;  // EACCES: only another user's own mount refuses root
      walk.fail(walk.pathOf(name), errno);
    }
    if (S_ISDIR(entry.st_mode) && entry.st_dev == device) walk.enter(name);
  }
}

}  // namespace

void takeOverFolderTree(int dirFd, const Path& path) {
  // Only the effective user changes names in a folder taken over: one gone or no folder when the walk reaches it, and
  // one that refuses even root (another user's own mount), is passed over.
  FolderWalk walk(kTakeOver, path.posix_str(), true);
  walk.run(dirFd, takeOverFolder);
}

namespace {

constexpr const char* kRemoveTree = "removeTakenOverTree";

// Removes what the walk's folder holds but folders, which the walk is to enter, from this file system alone.
void emptyButFolders(FolderWalk& walk) {
  const dev_t device = walk.status().st_dev;
  for (const std::string& name : namesHere(walk)) {
    struct stat st {};
    if (::fstatat(walk.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      walk.fail(walk.pathOf(name), errno);
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != device) walk.fail(walk.pathOf(name), EBUSY);
      walk.enter(name);
    } else if (::unlinkat(walk.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
      walk.fail(walk.pathOf(name), errno);
    }
  }
}

}  // namespace

void removeTakenOverTree(int parentFd, const std::string& name, const Path& path) {
  const std::string top = path.posix_str();
  const OwnedFd folder(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) {
    if (errno == ENOENT) return;
    if (errno != ENOTDIR && errno != ELOOP) throwFsError(top, errno, kRemoveTree);
    if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) throwFsError(top, errno, kRemoveTree);
    return;
  }
  FolderWalk walk(kRemoveTree, top, false);
  // A folder goes once the walk is back from it, all it held removed.
  walk.run(folder.get(), emptyButFolders, [](FolderWalk& above, const std::string& emptied) {
    if (::unlinkat(above.fd(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      above.fail(above.pathOf(emptied), errno);
    }
  });
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) throwFsError(top, errno, kRemoveTree);
}

namespace {

// Copies [from, to) of `in` into `out` at the same offsets.
void copyRange(int in, int out, off_t from, off_t to, const std::string& source, const std::string& target) {
  std::vector<char> buffer(1 << 20);
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<off_t>(to - from, static_cast<off_t>(buffer.size())));
    const ssize_t n = ::pread(in, buffer.data(), want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) TOLV_THROW_ERRNO(errno, "failed to read [%s]", source.c_str());
    if (n == 0) return;  // shortened meanwhile
    for (ssize_t done = 0; done < n;) {
      const ssize_t written = ::pwrite(out, buffer.data() + done, static_cast<size_t>(n - done), from + done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) TOLV_THROW_ERRNO(written < 0 ? errno : EIO, "failed to write [%s]", target.c_str());
      done += written;
    }
    from += n;
  }
}

// Copies the data of `in` into `out`, leaving its holes holes.
void copyContent(int in, int out, off_t size, const std::string& source, const std::string& target) {
  if (::ftruncate(out, size) != 0) TOLV_THROW_ERRNO(errno, "failed to size [%s]", target.c_str());
  for (off_t at = 0; at < size;) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) return;
    if (data < 0) {
      // A file system that cannot tell holes: everything is data.
      copyRange(in, out, at, size, source, target);
      return;
    }
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    copyRange(in, out, data, std::min(hole, size), source, target);
    at = hole;
  }
}

}  // namespace

void renewFile(const Path& path) {
  const std::string name = path.posix_str();
  const OwnedFd source(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (source.get() < 0) {
    if (errno == ENOENT || errno == ELOOP) return;
    TOLV_THROW_ERRNO(errno, "failed to open [%s]", name.c_str());
  }
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) TOLV_THROW_ERRNO(errno, "failed to stat [%s]", name.c_str());
  if (!S_ISREG(st.st_mode)) return;
  const std::string temp = name + kRenewalSuffix;
  // A leftover of an interrupted renewal; the folder is the owner's alone, so the name is no one else's.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) TOLV_THROW_ERRNO(errno, "failed to remove [%s]", temp.c_str());
  try {
    const OwnedFd target(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0700));
    if (target.get() < 0) TOLV_THROW_ERRNO(errno, "failed to create [%s]", temp.c_str());
    copyContent(source.get(), target.get(), st.st_size, name, temp);
    if (::fsync(target.get()) != 0) TOLV_THROW_ERRNO(errno, "failed to sync [%s]", temp.c_str());
    if (::rename(temp.c_str(), name.c_str()) != 0) TOLV_THROW_ERRNO(errno, "failed to rename [%s]", temp.c_str());
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

Restriction restrictToOwnerButRenewals(const Path& path, const std::function<bool(const Path&)>& renew) {
  return restrictTree(path, &renew);
}

bool isRenewalPending(const Path& file) {
  const std::string name = file.posix_str();
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return true;
  return ::lstat((name + kRenewalSuffix).c_str(), &st) == 0;
}

void renewFiles(const std::vector<Path>& files) {
  for (const Path& file : files) {
    // One renewed meanwhile, by another process of the owner's, is left as it is.
    if (isRenewalPending(file)) renewFile(file);
  }
}

std::vector<Path> restrictToOwner(const Path& path, const std::function<bool(const Path&)>& renew) {
  Restriction left = restrictToOwnerButRenewals(path, renew);
  // Only once every folder of the tree is closed to others can no one else put a name in the way.
  renewFiles(left.renewals);
  return std::move(left.linked);
}

std::string linkedLeftNote(const Path& tree, const std::vector<Path>& linked) {
  constexpr size_t kNamed = 3;
  if (linked.empty()) return "";
  std::string note = "left the bits of " + std::to_string(linked.size()) + " entr" +
                     (linked.size() == 1 ? "y" : "ies") + " with another name in [" +
                     fmt::shownInLog(tree.posix_str()) + "] as they were (only the folders holding them are closed):";
  for (size_t i = 0; i < linked.size() && i < kNamed; ++i) note += " [" + fmt::shownInLog(linked[i].posix_str()) + "]";
  if (linked.size() > kNamed) note += " and " + std::to_string(linked.size() - kNamed) + " more";
  return note;
}

Path mkdirRecursive(const Path& base, const Path& relative, mode_t mode) {
  const std::string baseText = base.posix_str();
  if (!base.isAbsPath()) {
    TOLV_THROW(exception::InvalidArgument, "Invalid path base[%s]", baseText.c_str());
  }
  Path target = base;
  if (!relative.posix_str().empty()) target.join(relative);

  // Missing components, innermost first.
  std::vector<Path> missing;
  Path reached = target;
  while (reached.posix_str().size() > baseText.size()) {
    const std::string text = reached.posix_str();
    struct stat st {};
    if (::lstat(text.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      TOLV_THROW(exception::Exception, "path[%s] exists but not directory", text.c_str());
    }
    // ENOTDIR: an ancestor is not a directory; walking on up finds and names it.
    if (errno != ENOENT && errno != ENOTDIR) {
      TOLV_THROW_ERRNO(errno, "failed to stat[%s]", text.c_str());
    }
    missing.push_back(reached.basename());
    reached = reached.dirname();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    reached.join(*it);
    const std::string text = reached.posix_str();
    if (::mkdir(text.c_str(), mode) != 0 && errno != EEXIST) {
      TOLV_THROW_ERRNO(errno, "failed to create directory[%s]", text.c_str());
    }
  }
  return target;
}

Path prepareDir(const Path& base, const Path& file, mode_t mode) {
  if (!base.isAbsPath() || file.posix_str().empty()) {
    TOLV_THROW(exception::InvalidArgument, "Invalid path base[%s], file[%s]", base.posix_str().c_str(),
               file.posix_str().c_str());
  }
  mkdirRecursive(base, file.dirname(), mode);
  return Path(base).join(file);
}

}  // namespace tolvkit
