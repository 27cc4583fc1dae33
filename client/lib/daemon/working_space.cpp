#include <korvi-daemon/daemon/working_space.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <korvi-daemon/utility/utility.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/scoped_resource/owned_dir.h>

namespace KorviDaemon {

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Whether a user other than the owner, root's group aside, may add or rename names in the folder `st`.
bool othersMayWrite(const struct stat& st) {
  return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
}

bool trustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::vector<std::string> componentsOf(const std::string& path) {
  std::vector<std::string> parts;
  for (size_t at = 0; at < path.size();) {
    const size_t end = path.find('/', at);
    const std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return parts;
}

// The folders on the way to `path`, judged by name: false with `problem` set for the first that lets another
// user change what the next name leads to. Names missing from some point on are left to the caller.
bool wayIsOwn(const std::string& path, std::string& problem) {
  std::string reached = path[0] == '/' ? "" : ".";
  const std::vector<std::string> parts = componentsOf(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string folder = reached.empty() ? "/" : reached;
    const std::string next = reached + "/" + parts[i];
    struct stat parent {};
    struct stat entry {};
    if (::stat(folder.c_str(), &parent) != 0 || ::lstat(next.c_str(), &entry) != 0) return true;
    const bool last = i + 1 == parts.size();
    if (othersMayWrite(parent)) {
      if ((parent.st_mode & S_ISVTX) == 0) {
        problem = "the folder '" + folder + "' on the way to the working space '" + path + "' lets other users " +
                  "rename its entries (mode " + octal(parent.st_mode) + "); choose a working space in a folder " +
                  "only root can change";
        return false;
      }
      if (S_ISLNK(entry.st_mode) || !trustedOwner(entry.st_uid)) {
        problem = "'" + next + "' on the way to the working space '" + path + "' is " +
                  (S_ISLNK(entry.st_mode) ? "a link" : "user " + std::to_string(entry.st_uid) + "'s") +
                  " in the folder '" + folder + "' that others can write; choose a working space of root's own";
        return false;
      }
    } else if (S_ISLNK(entry.st_mode) && !trustedOwner(entry.st_uid)) {
      problem = "'" + next + "' on the way to the working space '" + path + "' is a link of user " +
                std::to_string(entry.st_uid) + "; give the working space's path without it";
      return false;
    }
    if (last) break;
    reached = next;
  }
  return true;
}

// Whether the entry `st` of the working space is one only its user can have made or changed: theirs, a regular file
// with no other name (a second one, another user's, could be a file they chose) or a folder no one else may write.
bool isOwnEntry(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return false;
  if (S_ISDIR(st.st_mode)) return !othersMayWrite(st);
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Sets aside every entry of the working space `fd` at `path` that is not isOwnEntry, never following a link: what
// another user put there while they could write it is never read, written or removed as root's own. `note` gets
// a sentence for each. False with `problem` set when one cannot be looked at or moved.
bool setAsideForeignEntries(int fd, const std::string& path, std::string& problem, std::string& note) {
  const int listed = ::dup(fd);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    problem = "cannot list the working space '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> foreign;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      problem = "cannot look at '" + path + "/" + name + "': " + std::strerror(errno);
      ::closedir(dir);
      return false;
    }
    if (!isOwnEntry(st)) foreign.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : foreign) {
    try {
      const std::string aside = tolvkit::setAsidePrivately(fd, name, tolvkit::Path(path + "/" + name)).posix_str();
      note += std::string(note.empty() ? "" : "; ") + "set aside '" + path + "/" + name +
              "', not the daemon's own, as '" + aside + "'";
    } catch (const tolvkit::exception::Exception& e) {
      problem = "cannot set aside '" + path + "/" + name + "', not the daemon's own: " + e.what() +
                "; remove it from the working space";
      return false;
    }
  }
  return true;
}

}  // namespace

bool prepareWorkingSpace(const std::string& given, std::string& problem, std::string& note) {
  note.clear();
  if (given.empty()) {
    problem = "no working space was given";
    return false;
  }
  // A trailing slash would have the last name followed.
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!wayIsOwn(path, problem)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      problem = "cannot reach the working space '" + path + "': " + std::strerror(errno);
      return false;
    }
    if (AgentBackup::mkPath(path, 0755) != 0) {
      problem = "cannot create the working space '" + path + "': " + std::strerror(errno);
      return false;
    }
    // What the making followed is judged as what was there before.
    if (!wayIsOwn(path, problem)) return false;
    if (::lstat(path.c_str(), &st) != 0) {
      problem = "cannot reach the working space '" + path + "': " + std::strerror(errno);
      return false;
    }
  }
  if (S_ISLNK(st.st_mode)) {
    problem = "the working space '" + path + "' is a link; give the folder itself";
    return false;
  }
  // Never followed: a link put there since is refused by the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    problem = "cannot open the working space '" + path + "' as a folder: " + std::strerror(errno);
    return false;
  }
  bool usable = false;
  if (::fstat(fd, &st) != 0) {
    problem = "cannot look at the working space '" + path + "': " + std::strerror(errno);
  } else if (st.st_uid != ::geteuid()) {
    problem = "the working space '" + path + "' belongs to user " + std::to_string(st.st_uid) + ", not to user " +
              std::to_string(::geteuid()) + " that the daemon runs as; give the daemon a folder of its own";
  } else if ((st.st_mode & kOthersWrite) == 0) {
    usable = setAsideForeignEntries(fd, path, problem, note);
  } else if (::fchmod(fd, st.st_mode & 07777 & ~kOthersWrite) != 0) {
    problem = "cannot close the working space '" + path + "' (mode " + octal(st.st_mode) +
              ") to other users' writes: " + std::strerror(errno);
  } else {
    note = "the working space '" + path + "' was open to other users' writes (mode " + octal(st.st_mode) +
           "); made it " + octal(st.st_mode & ~kOthersWrite);
    usable = setAsideForeignEntries(fd, path, problem, note);
  }
  ::close(fd);
  return usable;
}

}  // namespace KorviDaemon
