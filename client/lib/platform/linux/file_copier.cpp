/*
 * Copies a file, a symbolic link or a whole folder tree, with contents, permission bits and
 * extended attributes; links are recreated, not followed. copyPath() picks the copier by type, and
 * copyFolder() calls it again for each entry. The destination must not exist at any level. Each
 * step returns 0 or -1 with the cause in errno, and the first failure ends the copy.
 */
#include <korvi-daemon/platform/file_copier.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "owned_fd.h"

namespace Platform {

namespace {

constexpr size_t kCopyPiece = 1 << 20;

int copyData(int in, int out) {
  // A clone shares the source's blocks and covers the whole file in one call. Where the file
  // system can't do it, the loop below copies piece by piece.
  if (::ioctl(out, FICLONE, in) == 0) return 0;
  while (true) {
    // With null offsets both files' own positions move along, so repeated calls walk through the
    // file until 0 marks its end.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyPiece, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;
    return -1;
  }
  // copy_file_range refused this pair of files; it moved nothing, so copy from the start.
  if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0 || ::ftruncate(out, 0) != 0) return -1;
  std::unique_ptr<char[]> buffer(new char[kCopyPiece]);
  while (true) {
    const ssize_t n = ::read(in, buffer.get(), kCopyPiece);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A write may take fewer bytes than asked, so the rest of the piece is written in further
    // rounds.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.get() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      done += w;
    }
  }
}

// A file system that takes no extended attributes (ENOTSUP) gets the data without them.
int copyXattrs(int in, int out) {
  ssize_t size = ::flistxattr(in, nullptr, 0);
  if (size < 0) return errno == ENOTSUP ? 0 : -1;
  std::vector<char> names(static_cast<size_t>(size));
  size = ::flistxattr(in, names.data(), names.size());
  if (size < 0) return errno == ENOTSUP ? 0 : -1;
  std::vector<char> value;
  // The list is a run of NUL-terminated names: for "user.a" and "user.b" pos goes 0, 7, 14, and 14
  // is the size that ends the loop.
  for (ssize_t pos = 0; pos < size;) {
    const char* name = names.data() + pos;
    pos += static_cast<ssize_t>(std::char_traits<char>::length(name)) + 1;
    const ssize_t length = ::fgetxattr(in, name, nullptr, 0);
    if (length < 0) return -1;
    value.resize(static_cast<size_t>(length));
    const ssize_t got = ::fgetxattr(in, name, value.data(), value.size());
    if (got < 0) return -1;
    if (::fsetxattr(out, name, value.data(), static_cast<size_t>(got), 0) != 0) {
      // The destination takes no attributes, so the remaining ones are dropped and the copy still
      // succeeds.
      if (errno == ENOTSUP) return 0;
      return -1;
    }
  }
  return 0;
}

int copyRegular(const std::string& from, const std::string& to, mode_t mode) {
  OwnedFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return -1;
  // O_EXCL makes an existing destination fail with EEXIST and keeps it untouched. The file stays
  // private to its owner until the data is complete; fchmod() then sets the source's mode, which
  // the umask doesn't affect.
  OwnedFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return -1;
  if (copyData(in.get(), out.get()) != 0) return -1;
  if (copyXattrs(in.get(), out.get()) != 0) return -1;
  return ::fchmod(out.get(), mode & 07777);
}

int copyLink(const std::string& from, const std::string& to) {
  std::vector<char> target(256);
  while (true) {
    const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return -1;
    // readlink() cuts a long target without an error, so a full buffer may mean a cut one and is
    // retried at twice the size: 256, then 512. A shorter result leaves room for the NUL, which
    // readlink() doesn't write.
    if (static_cast<size_t>(n) < target.size()) {
      target[static_cast<size_t>(n)] = '\0';
      break;
    }
    target.resize(target.size() * 2);
  }
  return ::symlink(target.data(), to.c_str());
}

int copyPath(const std::string& from, const std::string& to);

int copyFolder(const std::string& from, const std::string& to, mode_t mode) {
  // Starts with owner access, because the entries must still be created inside. The source's mode
  // comes last, since a mode such as 0555 would stop an ordinary user from filling the folder.
  if (::mkdir(to.c_str(), 0700) != 0) return -1;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(from.c_str()), ::closedir);
  if (!dir) return -1;
  while (true) {
    // readdir() returns null both at the end and on an error; only errno, cleared beforehand,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return -1;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (copyPath(from + "/" + name, to + "/" + name) != 0) return -1;
  }
  OwnedFd in(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  OwnedFd out(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (in.get() < 0 || out.get() < 0) return -1;
  if (copyXattrs(in.get(), out.get()) != 0) return -1;
  return ::fchmod(out.get(), mode & 07777);
}

int copyPath(const std::string& from, const std::string& to) {
  // lstat() looks at the link itself; stat() would turn links into copies of their targets.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) return copyLink(from, to);
  if (S_ISDIR(st.st_mode)) return copyFolder(from, to, st.st_mode);
  if (S_ISREG(st.st_mode)) return copyRegular(from, to, st.st_mode);
  // Pipes, sockets and devices are refused before anything is opened or created, and inside a tree
  // one of them fails the whole copy.
  errno = ENOTSUP;
  return -1;
}

class LinuxFileCopier final : public FileCopier {
 public:
  int copy(const std::string& from, const std::string& to) const override { return copyPath(from, to); }
};

}  // namespace

const FileCopier& systemFileCopier() {
  static const LinuxFileCopier copier;
  return copier;
}

}  // namespace Platform
