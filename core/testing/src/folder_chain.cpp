/*
 * Makes, lists and removes a chain of nested folders that all bear the name kChainFolder. Every
 * step opens the next folder relative to the current descriptor and then closes that one, so the
 * depth is bound neither by PATH_MAX nor by the number of open descriptors. O_NOFOLLOW in the
 * shared flags makes a symbolic link at a step end the walk.
 */
#include <tolvkit/testing/folder_chain.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvkit::testing {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the chain's next folder below `fd` and closes `fd`; -1 (and `fd` closed) at the bottom.
int stepDown(int fd) {
  const int below = ::openat(fd, kChainFolder, kFolderFlags);
  // close may overwrite errno, and the caller needs the reason the open failed.
  const int err = errno;
  ::close(fd);
  errno = err;
  return below;
}

// Removes what the folder `fd` holds besides the chain's next folder; false when something stays.
bool emptyBesideTheChain(int fd) {
  // closedir also closes the descriptor the listing was made from, so the listing gets a duplicate
  // and `fd` stays usable for unlinkat and for the caller.
  const int listed = ::dup(fd);
  DIR* folder = listed < 0 ? nullptr : ::fdopendir(listed);
  if (folder == nullptr) {
    if (listed >= 0) ::close(listed);
    return false;
  }
  bool emptied = true;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == kChainFolder) continue;
    // The first call removes files and links, the second an empty folder; a subfolder with
    // contents stays and makes the result false.
    if (::unlinkat(fd, name.c_str(), 0) != 0 && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) emptied = false;
  }
  ::closedir(folder);
  return emptied;
}

}  // namespace

// Returns the descriptor of the deepest folder, which the caller must close; a depth of 0 gives
// `top` itself. On failure it returns -1 with errno set, and the folders made so far stay.
int makeFolderChain(const std::string& top, int depth, mode_t mode) {
  int fd = ::open(top.c_str(), kFolderFlags);
  for (int level = 0; level < depth && fd >= 0; ++level) {
    if (::mkdirat(fd, kChainFolder, mode) != 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    fd = stepDown(fd);
    // mkdirat applies the umask: 0777 under umask 022 becomes 0755. fchmod sets the exact mode.
    if (fd >= 0 && ::fchmod(fd, mode) != 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
  }
  return fd;
}

// The first element is the folder below `top`; `top` itself is not in the list.
std::vector<struct stat> folderChain(const std::string& top) {
  std::vector<struct stat> chain;
  const int start = ::open(top.c_str(), kFolderFlags);
  for (int fd = start >= 0 ? stepDown(start) : -1; fd >= 0; fd = stepDown(fd)) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      break;
    }
    chain.push_back(st);
  }
  return chain;
}

bool removeFolderChain(const std::string& top) {
  int fd = ::open(top.c_str(), kFolderFlags);
  if (fd < 0) return false;
  int depth = 0;
  // Goes to the bottom first, since a folder can be removed only once it is empty; `depth` counts
  // the steps to climb back.
  for (int below = -1; (below = ::openat(fd, kChainFolder, kFolderFlags)) >= 0; ++depth) {
    ::close(fd);
    fd = below;
  }
  bool removed = true;
  for (; depth > 0; --depth) {
    // The call stands left of && so that it runs even after an earlier failure.
    removed = emptyBesideTheChain(fd) && removed;
    const int above = ::openat(fd, "..", kFolderFlags);
    ::close(fd);
    if (above < 0) return false;
    fd = above;
    removed = ::unlinkat(fd, kChainFolder, AT_REMOVEDIR) == 0 && removed;
  }
  ::close(fd);
  return removed;
}

}  // namespace tolvkit::testing
