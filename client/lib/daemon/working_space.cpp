#include <korvi-daemon/daemon/working_space.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <tolvkit/exception/exception.h>
#include <tolvkit/fmt/log_shown.h>
#include <tolvkit/fs/change_rights.h>
#include <tolvkit/fs/same_file.h>
#include <tolvkit/scoped_resource/owned_dir.h>

namespace KorviDaemon {

namespace {

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
// The set-aside note names this many entries; the rest are counted.
constexpr size_t kNamedSetAside = 10;
// Present from before the working space found open is closed until its last entry is judged: a start stopped
// between the two leaves the next one judging the working space as found open.
constexpr const char* kFoundOpenMark = "found-open";

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool trustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// What failed, for a refusal that says what to change: the system's word for it, never where it was raised.
std::string reasonOf(const tolvkit::exception::Exception& e, const char* withoutCode) {
  return e.getErrorCode() != 0 ? std::strerror(e.getErrorCode()) : withoutCode;
}

// The mode and, where it is not the mode, what else lets others write: "(mode 0775): its access ACL lets ...".
std::string howOpen(const struct stat& st, const tolvkit::ChangeRights& rights) {
  const std::string mode = "mode " + octal(st.st_mode);
  return "(" + mode + ")" + (rights.why == mode || rights.why.empty() ? "" : ": " + rights.why);
}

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

// The one judgement of a step of the way to the working space `path`: the folder `folder` open at `fd` (`st`) and
// the name `next` in it, its entry `entry` (looked at unfollowed; nullptr when missing). "" when no other user can
// change what `next` leads to, else the refusal, one line saying what to change. `shared`: the folder is a sticky
// one others may write, where another user may yet put a name of theirs at `next` if it is missing.
std::string judgeStep(int fd, const struct stat& st, const std::string& folder, const std::string& next,
                      const struct stat* entry, const std::string& path, bool& shared) {
  shared = false;
  const std::string way = "on the way to the working space '" + path + "'";
  const tolvkit::ChangeRights rights = tolvkit::changeRights(fd, st);
  switch (rights.who) {
    case tolvkit::Changers::kOwnerOnly: break;
    case tolvkit::Changers::kAnotherOwner:
      return "the folder '" + folder + "' " + way + " is user " + std::to_string(st.st_uid) +
             "'s, who can rename its entries; choose a working space in folders of root's";
    case tolvkit::Changers::kUnknown:
      return "cannot judge the folder '" + folder + "' " + way + ": " + rights.why + "; remove its ACL";
    case tolvkit::Changers::kInherited:
      return "the folder '" + folder + "' " + way + " gives what is made in it an ACL that lets others write (" +
             rights.why + "); remove its default ACL";
    case tolvkit::Changers::kOthersWrite:
      if ((st.st_mode & S_ISVTX) == 0) {
        return "the folder '" + folder + "' " + way + " lets other users rename its entries " + howOpen(st, rights) +
               "; choose a working space in a folder only root can change";
      }
      // Sticky: only what is theirs can others rename or replace.
      shared = true;
      if (entry != nullptr && (S_ISLNK(entry->st_mode) || !trustedOwner(entry->st_uid))) {
        return "'" + next + "' " + way + " is " +
               (S_ISLNK(entry->st_mode) ? "a link" : "user " + std::to_string(entry->st_uid) + "'s") +
               " in the folder '" + folder + "' that others can write; choose a working space of root's own";
      }
      return "";
  }
  if (entry != nullptr && S_ISLNK(entry->st_mode) && !trustedOwner(entry->st_uid)) {
    return "'" + next + "' " + way + " is a link of user " + std::to_string(entry->st_uid) +
           "; give the working space's path without it";
  }
  return "";
}

// The folders on the way to `path` as given, links and all, each judged (judgeStep) before the name after it: a
// link lies in a folder that the real way, its links resolved, need not pass. Names missing from some point on
// are left to openRealWay, which walks the way they will be made; but a ".." after a missing name goes back to
// folders that way never passes, and it follows whatever is put at that name meanwhile: the missing name is
// judged as one that no other user may make, and the walk goes on past the "..".
bool wayIsOwn(const std::string& path, std::string& problem) {
  const std::vector<std::string> parts = componentsOf(path);
  std::string reached = path[0] == '/' ? "/" : ".";
  // How deep the walk is below the last folder that exists: names only root can make, each undone by a "..".
  size_t unmade = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (unmade > 0) {
      unmade = part == ".." ? unmade - 1 : unmade + 1;
      continue;
    }
    const std::string next = (reached == "/" ? "" : reached) + "/" + part;
    const Fd folder{::open(reached.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct stat st {};
    struct stat entry {};
    if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0) return true;
    const bool found = ::fstatat(folder.fd, part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && std::find(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end(), "..") == parts.end()) {
      return true;
    }
    bool shared = false;
    problem = judgeStep(folder.fd, st, reached, next, found ? &entry : nullptr, path, shared);
    if (problem.empty() && !found && shared) {
      problem = "'" + next + "' on the way to the working space '" + path + "' is missing in the folder '" + reached +
                "' that others can write, and the '..' after it would follow whatever they put there; give the " +
                "working space's path without '..'";
    }
    if (!problem.empty()) return false;
    if (!found) {
      unmade = 1;
      continue;
    }
    reached = next;
  }
  return true;
}

// Whether the entry `name` of the working space `ws` (looked at unfollowed: `st`) is one only its user can have
// made or changed: theirs, and a regular file or a folder that only they may change (tolvkit::changeRights, on a
// descriptor of it). A file with a second name is taken as planted only where another user could have added
// names: in a working space found open to others, at this start or one stopped since, a second name can be another
// user's link to a file of root's; else it is one made elsewhere and changes nothing here.
bool isOwnEntry(int ws, const std::string& name, const struct stat& st, bool wasOpen) {
  if (st.st_uid != ::geteuid() || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) return false;
  if (S_ISREG(st.st_mode) && st.st_nlink > 1 && wasOpen) return false;
  const Fd entry{::openat(ws, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  struct stat opened {};
  return entry.fd >= 0 && ::fstat(entry.fd, &opened) == 0 && tolvkit::isSameFile(opened, st) &&
         tolvkit::changeRights(entry.fd, opened).who == tolvkit::Changers::kOwnerOnly;
}

// The mark of a working space found open that this start made or an earlier one left: a plain file of ours with no
// other name. Anything else at its name was put there by another user, and counts as the mark all the same.
bool isOwnMark(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1; }

// Puts the mark (kFoundOpenMark) in the working space `fd` at `path`, found open, and makes it last before the
// working space is closed. Whatever holds its name already marks it as well. False with `problem` set.
bool markFoundOpen(int fd, const std::string& path, std::string& problem) {
  const int mark = ::openat(fd, kFoundOpenMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool made = mark >= 0 ? ::fsync(mark) == 0 : errno == EEXIST;
  const int err = errno;
  if (mark >= 0) ::close(mark);
  if (made && ::fsync(fd) == 0) return true;
  problem = "cannot mark the working space '" + path +
            "' as found open to other users' writes: " + std::strerror(made ? errno : err) +
            "; give the daemon a working space it can write";
  return false;
}

// Makes the working space `fd` (`st`, `rights`) writable by its owner alone, through the descriptor judged; one
// found open is marked first (markFoundOpen). False with `problem` set.
bool closeToOthers(int fd, const struct stat& st, const tolvkit::ChangeRights& rights, const std::string& path,
                   std::string& problem) {
  if (rights.who == tolvkit::Changers::kOthersWrite && !markFoundOpen(fd, path, problem)) return false;
  if ((st.st_mode & kOthersWrite) != 0 && ::fchmod(fd, st.st_mode & 07777 & ~kOthersWrite) != 0) {
    problem = "cannot close the working space '" + path + "' (mode " + octal(st.st_mode) +
              ") to other users' writes: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Sets aside every entry of the working space `fd` at `path` that is not isOwnEntry, never following a link: what
// another user put there while they could write it is never read, written or removed as root's own. The mark of a
// working space found open goes last, once every other entry is judged: removed when it is ours, else set aside.
// `note` names the first ones and counts the rest. False with `problem` set when one cannot be looked at or moved.
bool setAsideForeignEntries(int fd, const std::string& path, bool wasOpen, std::string& problem, std::string& note) {
  // What an earlier start set aside without closing it all (stopped halfway) is closed before anything is used.
  try {
    for (const tolvkit::Path& finished : tolvkit::finishSetAsides(fd, tolvkit::Path(path))) {
      note += std::string(note.empty() ? "" : "; ") + "closed to other users what an earlier start set aside as '" +
              tolvkit::fmt::shownInLog(finished.posix_str()) + "'";
    }
  } catch (const tolvkit::exception::Exception& e) {
    problem = "cannot close what an earlier start set aside in '" + path + "': " + reasonOf(e, "unexpected folder") +
              "; move its '*.set-aside-*' folders out of the working space";
    return false;
  }
  const int listed = ::dup(fd);
  DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
  if (dir == nullptr) {
    if (listed >= 0) ::close(listed);
    problem = "cannot list the working space '" + path + "': " + std::strerror(errno);
    return false;
  }
  // The copy shares the descriptor's place, which the set-asides' look above may have moved.
  ::rewinddir(dir);
  std::vector<std::string> foreign;
  bool marked = false;
  bool markIsOurs = false;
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
    if (name == kFoundOpenMark) {
      marked = true;
      markIsOurs = isOwnMark(st);
    } else if (!isOwnEntry(fd, name, st, wasOpen)) {
      foreign.push_back(name);
    }
  }
  ::closedir(dir);
  if (marked && !markIsOurs) foreign.emplace_back(kFoundOpenMark);
  std::string named;
  for (size_t i = 0; i < foreign.size(); ++i) {
    const std::string& name = foreign[i];
    // What was set aside before it lasts before the mark goes.
    if (name == kFoundOpenMark && ::fsync(fd) != 0) {
      problem = "cannot sync the working space '" + path + "': " + std::strerror(errno);
      return false;
    }
    try {
      const std::string aside = tolvkit::setAsidePrivately(fd, name, tolvkit::Path(path + "/" + name)).posix_str();
      // The names are another user's choice: escaped, none can start a log line of its own.
      if (i < kNamedSetAside) {
        named += std::string(named.empty() ? "" : "; ") + "set aside '" + path + "/" + tolvkit::fmt::shownInLog(name) +
                 "', not the daemon's own, as '" + tolvkit::fmt::shownInLog(aside) + "'";
      }
    } catch (const tolvkit::exception::Exception& e) {
      problem = "cannot set aside '" + path + "/" + tolvkit::fmt::shownInLog(name) +
                "', not the daemon's own: " + reasonOf(e, "its new folder was not the daemon's alone") +
                "; remove it from the working space";
      return false;
    }
  }
  // Gone already when a start at the same moment judged every entry too.
  if (markIsOurs &&
      (::fsync(fd) != 0 || (::unlinkat(fd, kFoundOpenMark, 0) != 0 && errno != ENOENT) || ::fsync(fd) != 0)) {
    problem = "cannot remove the mark '" + path + "/" + kFoundOpenMark +
              "' of the working space found open: " + std::strerror(errno) + "; remove it from the working space";
    return false;
  }
  if (foreign.size() > kNamedSetAside) {
    named += "; and " + std::to_string(foreign.size() - kNamedSetAside) +
             " more, each as '<name>.set-aside-XXXXXX/<name>' (" + std::to_string(foreign.size()) + " in all)";
  }
  if (!named.empty()) note += std::string(note.empty() ? "" : "; ") + named;
  return true;
}

// The names of the real way to `path`: those of the longest part that exists, its links resolved, then the
// missing ones, a ".." among them taken back as it will be once they are made (none is a link). Empty with
// `problem` set when the part that exists cannot be resolved.
std::vector<std::string> realWayOf(const std::string& path, std::string& problem) {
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
    return {};
  }
  std::vector<std::string> parts = componentsOf(resolved);
  std::free(resolved);
  for (const std::string& name : missing) {
    if (name.empty() || name == ".") continue;
    if (name != "..") {
      parts.push_back(name);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  return parts;
}

// Opens the real way to `path` (its links resolved) from "/" folder by folder, never following a link, each folder
// judged (judgeStep) on its descriptor before its next name is opened; a missing folder is made (0755) only in a
// folder judged. The working space's descriptor with `real` its path, or -1 with `problem` set.
int openRealWay(const std::string& path, std::string& real, std::string& problem) {
  const std::vector<std::string> parts = realWayOf(path, problem);
  if (!problem.empty()) return -1;
  real.clear();
  for (const std::string& part : parts) real += "/" + part;
  if (real.empty()) real = "/";
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string reached = "/";
  for (size_t i = 0; i < parts.size() && fd >= 0; ++i) {
    const std::string next = (reached == "/" ? "" : reached) + "/" + parts[i];
    struct stat st {};
    struct stat entrySt {};
    bool shared = false;
    if (::fstat(fd, &st) != 0) {
      problem =
          "cannot look at '" + reached + "' on the way to the working space '" + path + "': " + std::strerror(errno);
    } else {
      const bool found = ::fstatat(fd, parts[i].c_str(), &entrySt, AT_SYMLINK_NOFOLLOW) == 0;
      problem = judgeStep(fd, st, reached, next, found ? &entrySt : nullptr, path, shared);
    }
    if (problem.empty()) {
      int entry = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (entry < 0 && errno == ENOENT && ::mkdirat(fd, parts[i].c_str(), 0755) == 0) {
        entry = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The file-creation mask aside: every user passes through to what the daemon shares below.
        if (entry >= 0 && ::fchmod(entry, 0755) != 0) {
          ::close(entry);
          entry = -1;
        }
      }
      if (entry < 0) {
        problem = errno == ELOOP ? "'" + next + "' on the way to the working space '" + path +
                                       "' became a link; give the working space's path without it"
                                 : "cannot reach '" + next + "' on the way to the working space '" + path +
                                       "': " + std::strerror(errno);
      } else if (shared) {
        // Another user may have put theirs at the name since it was judged: what was opened is judged again.
        if (::fstat(entry, &entrySt) != 0) {
          problem =
              "cannot look at '" + next + "' on the way to the working space '" + path + "': " + std::strerror(errno);
        } else {
          problem = judgeStep(fd, st, reached, next, &entrySt, path, shared);
        }
        if (!problem.empty()) {
          ::close(entry);
          entry = -1;
        }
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
  std::string real;
  const int fd = openRealWay(path, real, problem);
  if (fd < 0) return nullptr;
  std::unique_ptr<tolvkit::ScopedFd> held;
  tolvkit::ChangeRights rights;
  // The real path must lead to the folder opened: else the way changed while it was walked.
  if (!tolvkit::nameLeadsTo(real, fd)) {
    problem = "the way to the working space '" + path + "' changed while it was judged; start the daemon again";
  } else if (::fstat(fd, &st) != 0) {
    problem = "cannot look at the working space '" + path + "': " + std::strerror(errno);
  } else if (st.st_uid != ::geteuid()) {
    problem = "the working space '" + path + "' belongs to user " + std::to_string(st.st_uid) + ", not to user " +
              std::to_string(::geteuid()) + " that the daemon runs as; give the daemon a folder of its own";
  } else if ((rights = tolvkit::changeRights(fd, st)).who == tolvkit::Changers::kUnknown) {
    problem = "cannot judge the working space '" + path + "': " + rights.why + "; remove its ACL";
  } else if (closeToOthers(fd, st, rights, path, problem)) {
    // Others could add names to it until now, or until an earlier start that closed it was stopped before it had
    // judged every entry: what they could have put there is judged so.
    struct stat mark {};
    const bool markedBefore =
        rights.who != tolvkit::Changers::kOthersWrite && ::fstatat(fd, kFoundOpenMark, &mark, AT_SYMLINK_NOFOLLOW) == 0;
    const bool wasOpen = rights.who == tolvkit::Changers::kOthersWrite || markedBefore;
    if ((st.st_mode & kOthersWrite) != 0) {
      note = "the working space '" + path + "' was open to other users' writes " + howOpen(st, rights) + "; made it " +
             octal(st.st_mode & ~kOthersWrite);
    } else if (markedBefore) {
      note = "an earlier start found the working space '" + path +
             "' open to other users' writes and was stopped before it had judged every entry; judged them as found "
             "open";
    }
    struct stat closed {};
    const tolvkit::ChangeRights now = ::fstat(fd, &closed) == 0 ? tolvkit::changeRights(fd, closed) : rights;
    if (now.who != tolvkit::Changers::kOwnerOnly) {
      // Only a default ACL outlives the mode: what the daemon makes there would take its entries.
      problem = "the working space '" + path + "' gives what is made in it an ACL that lets others write (" + now.why +
                "); remove its default ACL";
    } else if (setAsideForeignEntries(fd, real, wasOpen, problem, note)) {
      held.reset(new tolvkit::ScopedFd(tolvkit::ScopedFd::adopt(fd, tolvkit::Path(real))));
    }
  }
  if (!held) ::close(fd);
  return held;
}

}  // namespace KorviDaemon
