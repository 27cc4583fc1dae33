#include <korvi-daemon/utility/user_log_folder.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <tolvkit/exception/exception.h>
#include <tolvkit/scoped_resource/owned_dir.h>

namespace korvi::user_log {

namespace {

constexpr char kUsers[] = "users";
constexpr mode_t kUsersMode = 0755;
constexpr mode_t kUserMode = 0700;

// The primary group of `uid`, or -1 (left unchanged) for an id without an account.
gid_t primaryGroup(uid_t uid) {
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  return found != nullptr ? found->pw_gid : static_cast<gid_t>(-1);
}

// `name` in `dirFd` made a folder of `mode` when missing; 0 or an errno value.
int makeFolderAt(int dirFd, const char* name, mode_t mode) {
  if (::mkdirat(dirFd, name, mode) == 0 || errno == EEXIST) return 0;
  return errno;
}

bool fail(int err) {
  errno = err;
  return false;
}

}  // namespace

std::string folder(const std::string& logFolder, unsigned uid) {
  return logFolder + "/" + kUsers + "/" + std::to_string(uid);
}

bool prepare(const std::string& logFolder, unsigned uid) {
  try {
    // Only the effective user adds names below here, so nothing moves between the steps.
    const tolvkit::ScopedFd logs = tolvkit::openOwnedDir(tolvkit::Path(logFolder));
    if (const int err = makeFolderAt(logs.getFd(), kUsers, kUsersMode)) return fail(err);
    const std::string usersPath = logFolder + "/" + kUsers;
    const tolvkit::ScopedFd users = tolvkit::openOwnedDir(tolvkit::Path(usersPath));
    if (::fchmod(users.getFd(), kUsersMode) != 0) return false;
    const std::string name = std::to_string(uid);
    struct stat st {};
    if (::fstatat(users.getFd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode) && st.st_uid == uid) return true;
      tolvkit::setAside(users.getFd(), name, tolvkit::Path(folder(logFolder, uid)));
    } else if (errno != ENOENT) {
      return false;
    }
    if (::mkdirat(users.getFd(), name.c_str(), kUserMode) != 0) return false;
    // Made here and private until it is the user's: the mode first, then the owner.
    if (::fchmodat(users.getFd(), name.c_str(), kUserMode, 0) != 0 ||
        ::fchownat(users.getFd(), name.c_str(), uid, primaryGroup(uid), AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      ::unlinkat(users.getFd(), name.c_str(), AT_REMOVEDIR);
      return fail(err);
    }
    return true;
  } catch (const tolvkit::exception::Exception&) {
    // The log folder is missing or not ours alone, or the setting aside failed.
    return fail(EPERM);
  }
}

}  // namespace korvi::user_log
