// One empty file "<pid>-<start ticks>" per process, in a folder below /run, which only root may
// write to; the folder is trusted only as root's own and closed to everyone else.
#include <tolvkit/platform/started_as_other.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>
#include <tolvkit/platform/process_lineage.h>
#include <tolvkit/scoped_resource/owned_dir.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace tolvkit::platform {

namespace {

constexpr const char* kFolder = "/run/tolvkit-started-as";

// Gives a descriptor of the folder, or nullopt when the caller isn't effectively root, the folder
// can't be made, or openOwnedDir throws. With create false a missing folder isn't made, so lookups
// and cleanup leave no trace.
std::optional<ScopedFd> openFolder(bool create) {
  if (::geteuid() != 0) return std::nullopt;
  // EEXIST is the usual case after the first note; the folder found there still has to pass
  // openOwnedDir.
  if (create && ::mkdir(kFolder, 0700) != 0 && errno != EEXIST) return std::nullopt;
  try {
    return openOwnedDir(Path(kFolder));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The start ticks tell apart two processes that got the same pid in turn: pid 812 started at tick
// 55012 gives "812-55012", and a later 812 gets another name.
std::string nameOf(int pid, unsigned long long startTicks) {
  return std::to_string(pid) + "-" + std::to_string(startTicks);
}

}  // namespace

bool noteStartedAsOther(int pid, unsigned long long startTicks) {
  const int saved = errno;
  const std::optional<ScopedFd> folder = openFolder(true);
  bool noted = false;
  if (folder) {
    // The file's existence is the whole record, so nothing is written to it.
    const int fd = ::openat(folder->getFd(), nameOf(pid, startTicks).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Noting the same process twice succeeds, since the name is already there.
    noted = fd >= 0 || errno == EEXIST;
    if (fd >= 0) ::close(fd);
  }
  errno = saved;
  return noted;
}

bool notedStartedAsOther(int pid, unsigned long long startTicks) {
  const int saved = errno;
  const std::optional<ScopedFd> folder = openFolder(false);
  struct stat st {};
  const bool noted = folder &&
                     ::fstatat(folder->getFd(), nameOf(pid, startTicks).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(st.st_mode) && st.st_uid == 0;
  errno = saved;
  return noted;
}

void forgetEndedStartedAsOther() {
  const int saved = errno;
  const std::optional<ScopedFd> folder = openFolder(false);
  if (folder) {
    // Listed through the descriptor that was checked, not by the folder's name again.
    const int listing = ::fcntl(folder->getFd(), F_DUPFD_CLOEXEC, 0);
    // The stream takes over the duplicate, and closedir closes it; folder's own descriptor stays
    // open for the unlinkat calls.
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (entries == nullptr && listing >= 0) ::close(listing);
    std::vector<std::string> ended;
    for (const dirent* entry = entries ? ::readdir(entries) : nullptr; entry != nullptr; entry = ::readdir(entries)) {
      int pid = 0;
      unsigned long long startTicks = 0;
      char rest = 0;
      // Exactly two conversions accept "812-55012"; a trailing character, as in "812-55012x",
      // makes three, so such a name is left alone.
      if (std::sscanf(entry->d_name, "%d-%llu%c", &pid, &startTicks, &rest) == 2 &&
          processStartTicks(pid) != startTicks) {
        // Names are copied and removed after the listing ends, because readdir may reuse its entry
        // and deleting meanwhile could disturb the walk.
        ended.emplace_back(entry->d_name);
      }
    }
    if (entries != nullptr) ::closedir(entries);
    for (const std::string& name : ended) ::unlinkat(folder->getFd(), name.c_str(), 0);
  }
  errno = saved;
}

}  // namespace tolvkit::platform
