/*
 * Compares device and inode numbers to tell whether a name still leads to the file open at a
 * descriptor.
 */
#include <tolvkit/fs/same_file.h>

#include <cerrno>

namespace tolvkit {

bool isSameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

NameLeads whereNameLeads(int dirFd, const std::string& name, int fd) {
  struct stat open {};
  struct stat named {};
  if (::fstat(fd, &open) != 0) return NameLeads::kUnknown;
  // A symbolic link is looked at itself, so one pointing to the open file still gives kElsewhere.
  if (::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? NameLeads::kNowhere : NameLeads::kUnknown;
  }
  return isSameFile(open, named) ? NameLeads::kToIt : NameLeads::kElsewhere;
}

bool nameLeadsTo(const std::string& path, int fd) { return whereNameLeads(AT_FDCWD, path, fd) == NameLeads::kToIt; }

}  // namespace tolvkit
