#include <tolvkit/fs/dir.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fs/same_file.h>

namespace tolvkit {

namespace fs = std::filesystem;

void rmdir_recursively(const Path& path) { fs::remove_all(fs::path(path.posix_str())); }

void cpdir_recursively(const Path& from, const Path& to) {
  fs::copy(fs::path(from.posix_str()), fs::path(to.posix_str()), fs::copy_options::recursive);
}

namespace {

// The name of a renewal's copy, beside its file, until it is renamed over it.
constexpr const char* kRenewalSuffix = ".renew";

[[noreturn]] void throwFsError(const std::string& path, int err, const char* operation = "chmod_recursively") {
  throw fs::filesystem_error(operation, fs::path(path), std::error_code(err, std::generic_category()));
}

// One open directory of the walk and the subdirectories still to enter.
class DirFrame {
 public:
  DirFrame(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  DirFrame(DirFrame&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), subdirs_(std::move(other.subdirs_)) {}
  DirFrame(const DirFrame&) = delete;
  DirFrame& operator=(const DirFrame&) = delete;
  DirFrame& operator=(DirFrame&&) = delete;
  ~DirFrame() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::vector<std::string>& subdirs() { return subdirs_; }

 private:
  int fd_;
  std::string path_;
  std::vector<std::string> subdirs_;
};

std::vector<std::string> listNames(const DirFrame& dir, const char* operation = "chmod_recursively") {
  const int fd = ::dup(dir.fd());
  if (fd < 0) throwFsError(dir.path(), errno, operation);
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    throwFsError(dir.path(), err, operation);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) throwFsError(dir.path(), err, operation);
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

// The regular files a walk leaves with their bits, for renewFiles: those that `pick` chooses among the files that
// would lose bits, and those whose renewal was cut short.
struct Renewals {
  const std::function<bool(const Path&)>& pick;
  std::vector<Path> files;
};

// Changes the bits of `name` inside `dirFd` unless it is a symbolic link; a regular file that would lose
// bits and that `renewals` picks keeps them and is added there instead.
// Returns the entry's type bits, or 0 when it was a link and left alone.
// An entry below the root that is gone by the time it is reached (removed or renamed by its
// program while the walk runs) is skipped.
mode_t chmodEntry(int dirFd, const std::string& name, const std::string& fullPath, ModeChange change, mode_t argument,
                  Renewals* renewals) {
  const bool below = dirFd != AT_FDCWD;
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (below && errno == ENOENT) return 0;
    throwFsError(fullPath, errno);
  }
  if (S_ISLNK(st.st_mode)) return 0;
  const mode_t mode = change(st.st_mode, argument);
  if (mode == (st.st_mode & 07777)) return st.st_mode & S_IFMT;
  // Its bits go with the renewal, which gives the name a new private file: until then the file still shows
  // that it is to be renewed, whenever the renewal is cut short.
  if (renewals != nullptr && S_ISREG(st.st_mode) && renewals->pick(Path(fullPath))) {
    renewals->files.emplace_back(fullPath);
    return S_IFREG;
  }
  // NOFOLLOW also covers an entry swapped for a link after the fstatat.
  if (::fchmodat(dirFd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    // Refused for a link, and wherever the system cannot change an entry's bits without following it:
    // the entry is then changed through a descriptor of its own.
    if (err == EOPNOTSUPP) err = chmodOpened(dirFd, name, st, mode);
    if (err == ELOOP || (below && err == ENOENT)) return 0;
    if (err != 0) throwFsError(fullPath, err);
  }
  return st.st_mode & S_IFMT;
}

// Opens a directory for listing without following a link in its last component.
// Returns false when it turned out to be a link (replaced since it was examined).
bool openDir(int dirFd, const std::string& name, const std::string& fullPath, std::vector<DirFrame>& stack) {
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || (dirFd != AT_FDCWD && (errno == ENOENT || errno == ENOTDIR))) return false;
    throwFsError(fullPath, errno);
  }
  stack.emplace_back(fd, fullPath);
  return true;
}

void chmodEntries(DirFrame& dir, ModeChange change, mode_t argument, Renewals* renewals) {
  const std::vector<std::string> names = listNames(dir);
  for (const std::string& name : names) {
    const std::string fullPath = dir.path() + "/" + name;
    if (chmodEntry(dir.fd(), name, fullPath, change, argument, renewals) == S_IFDIR) {
      dir.subdirs().push_back(name);
    }
  }
  if (renewals == nullptr) return;
  // A renewal cut short left its copy beside the file, which may have its bits taken already.
  const std::string suffix = kRenewalSuffix;
  for (const std::string& name : names) {
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const std::string file = name.substr(0, name.size() - suffix.size());
    const Path filePath(dir.path() + "/" + file);
    struct stat st {};
    if (::fstatat(dir.fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) continue;  // listed already when picked
    if (renewals->pick(filePath)) renewals->files.push_back(filePath);
  }
}

void chmodTree(const Path& path, ModeChange change, mode_t argument, Renewals* renewals = nullptr) {
  const std::string root = path.posix_str();
  if (chmodEntry(AT_FDCWD, root, root, change, argument, renewals) != S_IFDIR) return;

  // Depth first with one open descriptor per level: every directory is reached
  // through its parent's descriptor, so a link swapped in anywhere is not followed.
  std::vector<DirFrame> stack;
  if (!openDir(AT_FDCWD, root, root, stack)) return;
  chmodEntries(stack.back(), change, argument, renewals);
  while (!stack.empty()) {
    DirFrame& top = stack.back();
    if (top.subdirs().empty()) {
      stack.pop_back();
      continue;
    }
    const std::string name = std::move(top.subdirs().back());
    top.subdirs().pop_back();
    if (openDir(top.fd(), name, top.path() + "/" + name, stack)) {
      chmodEntries(stack.back(), change, argument, renewals);
    }
  }
}

}  // namespace

void chmod_recursively(const Path& path, fs::perms permissions) {
  chmodTree(path, fixedMode, static_cast<mode_t>(permissions & fs::perms::mask));
}

void restrictToOwner(const Path& path) { chmodTree(path, withoutBits, S_IRWXG | S_IRWXO); }

namespace {

constexpr const char* kTakeOver = "takeOverFolderTree";

// Makes `dir` the effective user's with mode 0700, on its descriptor, the owner first: until then its owner could
// give back any bits taken from it. Then notes its folders on the file system `device`, which no one else can change
// from now on. A folder another file system is mounted at is not the tree's: one a user mounted for themselves
// (FUSE) even root cannot look into, and what is in it is theirs; the folder above it is closed all the same.
void takeOverFolder(DirFrame& dir, dev_t device) {
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) throwFsError(dir.path(), errno, kTakeOver);
  if (st.st_uid != ::geteuid() && ::fchown(dir.fd(), ::geteuid(), ::getegid()) != 0) {
    throwFsError(dir.path(), errno, kTakeOver);
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.fd(), 0700) != 0) throwFsError(dir.path(), errno, kTakeOver);
  for (const std::string& name : listNames(dir, kTakeOver)) {
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == EACCES) continue;  // EACCES: only another user's own mount refuses root
      throwFsError(dir.path() + "/" + name, errno, kTakeOver);
    }
    if (S_ISDIR(st.st_mode) && st.st_dev == device) dir.subdirs().push_back(name);
  }
}

}  // namespace

void takeOverFolderTree(int dirFd, const Path& path) {
  const int top = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (top < 0) throwFsError(path.posix_str(), errno, kTakeOver);
  // Depth first with one open descriptor per level, every folder opened through its parent's.
  std::vector<DirFrame> stack;
  stack.emplace_back(top, path.posix_str());
  struct stat st {};
  if (::fstat(top, &st) != 0) throwFsError(path.posix_str(), errno, kTakeOver);
  const dev_t device = st.st_dev;
  takeOverFolder(stack.back(), device);
  while (!stack.empty()) {
    DirFrame& dir = stack.back();
    if (dir.subdirs().empty()) {
      stack.pop_back();
      continue;
    }
    const std::string name = std::move(dir.subdirs().back());
    dir.subdirs().pop_back();
    const std::string at = dir.path() + "/" + name;
    const int fd = ::openat(dir.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Gone or replaced by what is no folder: only the effective user changes names here now.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES) continue;
      throwFsError(at, errno, kTakeOver);
    }
    stack.emplace_back(fd, at);
    takeOverFolder(stack.back(), device);
  }
}

namespace {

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

std::vector<Path> restrictToOwnerButRenewals(const Path& path, const std::function<bool(const Path&)>& renew) {
  Renewals renewals{renew, {}};
  chmodTree(path, withoutBits, S_IRWXG | S_IRWXO, &renewals);
  return std::move(renewals.files);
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

void restrictToOwner(const Path& path, const std::function<bool(const Path&)>& renew) {
  // Only once every folder of the tree is closed to others can no one else put a name in the way.
  renewFiles(restrictToOwnerButRenewals(path, renew));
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
