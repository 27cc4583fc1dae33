#include <korvi-daemon/daemon/working_space.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <korvi-daemon/platform/access_acl.h>
#include <tolvkit/exception/exception.h>
#include <tolvkit/fs/same_file.h>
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
  // What an earlier start set aside without closing it all (stopped halfway) is closed before anything is used.
  try {
    for (const tolvkit::Path& finished : tolvkit::finishSetAsides(fd, tolvkit::Path(path))) {
      note += std::string(note.empty() ? "" : "; ") + "closed to other users what an earlier start set aside as '" +
              finished.posix_str() + "'";
    }
  } catch (const tolvkit::exception::Exception& e) {
    problem = "cannot close what an earlier start set aside in '" + path + "': " + e.what();
    return false;
  }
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

// Whether users other than the folder `fd`'s owner, root and its group aside, may add or rename its names, by its
// mode or its access ACL; false with `problem` set when the ACL cannot be read.
bool folderOpenToOthers(int fd, const struct stat& st, const std::string& folder, bool& open, std::string& problem) {
  switch (Platform::othersMayWriteByAcl(fd, ::geteuid())) {
    case Platform::AclWrite::kUnreadable:
      problem = "cannot read the access ACL of the folder '" + folder +
                "' on the way to the working space: " + std::strerror(errno) + "; remove its ACL";
      return false;
    case Platform::AclWrite::kOther: open = true; return true;
    case Platform::AclWrite::kNoOther: open = othersMayWrite(st); return true;
  }
  return false;
}

// Opens the real way to `path` (its links resolved) from "/" folder by folder, never following a link, each folder
// judged on its descriptor before its next name is opened; a missing folder is made (0755) only in a folder judged.
// The working space's descriptor, or -1 with `problem` set.
int openRealWay(const std::string& path, std::string& problem) {
  std::string existing = path;
  std::vector<std::string> missing;
  struct stat st {};
  while (::lstat(existing.c_str(), &st) != 0) {
    const size_t slash = existing.find_last_of('/');
    if (errno != ENOENT || slash == std::string::npos || slash == 0) break;
    missing.insert(missing.begin(), existing.substr(slash + 1));
    existing.erase(slash);
  }
  char* resolved = ::realpath(existing.c_str(), nullptr);
  if (resolved == nullptr) {
    problem = "cannot reach the working space '" + path + "': " + std::strerror(errno);
    return -1;
  }
  std::string reached = resolved;
  std::free(resolved);
  std::vector<std::string> parts = componentsOf(reached);
  parts.insert(parts.end(), missing.begin(), missing.end());
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  reached = "/";
  for (size_t i = 0; i < parts.size() && fd >= 0; ++i) {
    bool open = false;
    if (::fstat(fd, &st) != 0) {
      problem =
          "cannot look at '" + reached + "' on the way to the working space '" + path + "': " + std::strerror(errno);
    } else if (!trustedOwner(st.st_uid)) {
      problem = "the folder '" + reached + "' on the way to the working space '" + path + "' is user " +
                std::to_string(st.st_uid) +
                "'s, who can rename its entries; choose a working space in folders of root's";
    } else if (folderOpenToOthers(fd, st, reached, open, problem) && open && (st.st_mode & S_ISVTX) == 0) {
      problem = "the folder '" + reached + "' on the way to the working space '" + path + "' lets other users " +
                "rename its entries (mode " + octal(st.st_mode) +
                "); choose a working space in a folder only root can " + "change";
    } else if (problem.empty()) {
      const std::string next = (reached == "/" ? "" : reached) + "/" + parts[i];
      int entry = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (entry < 0 && errno == ENOENT && ::mkdirat(fd, parts[i].c_str(), 0755) == 0) {
        entry = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The file-creation mask aside: every user passes through to what the daemon shares below.
        if (entry >= 0 && ::fchmod(entry, 0755) != 0) {
          ::close(entry);
          entry = -1;
        }
      }
      struct stat entrySt {};
      if (entry < 0) {
        problem = errno == ELOOP ? "'" + next + "' on the way to the working space '" + path +
                                       "' became a link; give the working space's path without it"
                                 : "cannot reach '" + next + "' on the way to the working space '" + path +
                                       "': " + std::strerror(errno);
      } else if (open && (::fstat(entry, &entrySt) != 0 || !trustedOwner(entrySt.st_uid))) {
        problem = "'" + next + "' on the way to the working space '" + path + "' is user " +
                  std::to_string(entrySt.st_uid) + "'s in the folder '" + reached +
                  "' that others can write; choose a working space of root's own";
        ::close(entry);
        entry = -1;
      }
      ::close(fd);
      fd = entry;
      reached = next;
      continue;
    }
    ::close(fd);
    fd = -1;
  }
  if (fd < 0 && problem.empty())
    problem = "cannot open the way to the working space '" + path + "': " + std::strerror(errno);
  return fd;
}

}  // namespace

std::unique_ptr<tolvkit::ScopedFd> prepareWorkingSpace(const std::string& given, std::string& problem,
                                                       std::string& note) {
  note.clear();
  problem.clear();
  if (given.empty()) {
    problem = "no working space was given";
    return nullptr;
  }
  // A trailing slash would have the last name followed.
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!wayIsOwn(path, problem)) return nullptr;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    problem = "the working space '" + path + "' is a link; give the folder itself";
    return nullptr;
  }
  const int fd = openRealWay(path, problem);
  if (fd < 0) return nullptr;
  std::unique_ptr<tolvkit::ScopedFd> held;
  std::string real;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    real = resolved;
    std::free(resolved);
  }
  // The name resolved must be the folder opened: else the way changed while it was walked.
  if (real.empty() || !tolvkit::nameLeadsTo(real, fd)) {
    problem = "the way to the working space '" + path + "' changed while it was judged; start the daemon again";
  } else if (::fstat(fd, &st) != 0) {
    problem = "cannot look at the working space '" + path + "': " + std::strerror(errno);
  } else if (st.st_uid != ::geteuid()) {
    problem = "the working space '" + path + "' belongs to user " + std::to_string(st.st_uid) + ", not to user " +
              std::to_string(::geteuid()) + " that the daemon runs as; give the daemon a folder of its own";
  } else if ((st.st_mode & kOthersWrite) == 0) {
    if (setAsideForeignEntries(fd, real, problem, note))
      held.reset(new tolvkit::ScopedFd(tolvkit::ScopedFd::adopt(fd, tolvkit::Path(real))));
  } else if (::fchmod(fd, st.st_mode & 07777 & ~kOthersWrite) != 0) {
    problem = "cannot close the working space '" + path + "' (mode " + octal(st.st_mode) +
              ") to other users' writes: " + std::strerror(errno);
  } else {
    note = "the working space '" + path + "' was open to other users' writes (mode " + octal(st.st_mode) +
           "); made it " + octal(st.st_mode & ~kOthersWrite);
    if (setAsideForeignEntries(fd, real, problem, note))
      held.reset(new tolvkit::ScopedFd(tolvkit::ScopedFd::adopt(fd, tolvkit::Path(real))));
  }
  if (!held) ::close(fd);
  return held;
}

}  // namespace KorviDaemon
