/*
 * Walks a folder tree depth-first with a stack of levels instead of recursion. The run duplicates
 * the caller's descriptor and descends into the top; visits queue names through enter, and the
 * loop opens the next queued name relative to the current descriptor or, when none is left, climbs
 * through "..". The stack, the current descriptor and its status move together, so callbacks see
 * one consistent folder.
 */
#include "folder_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace tolvkit {

FolderWalk::FolderWalk(const char* operation, std::string top, bool skipRefused)
    : operation_(operation), skipRefused_(skipRefused) {
  way_.push_back(Level{std::move(top), 0, 0, {}});
}

FolderWalk::~FolderWalk() { closeCurrent(); }

void FolderWalk::run(int topFd, const Visit& visit, const Leave& leave) {
  std::string top = std::move(way_.front().name);
  // An empty stack marks the top for descend, which then skips the device check and pushes the
  // level anew.
  way_.clear();
  // The duplicate belongs to the walk, which may close it on going down while the caller's own
  // stays open.
  const int fd = ::fcntl(topFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fail(top, errno);
  descend(fd, std::move(top), visit);
  for (;;) {
    Level& here = way_.back();
    if (here.toEnter.empty()) {
      std::string left;
      if (!ascend(left)) return;
      if (leave) leave(*this, left);
      continue;
    }
    // Taken from the back, so after enter("a") and enter("b") the walk goes into b first. The name
    // is moved out before descend, whose push can invalidate the reference to this level.
    std::string name = std::move(here.toEnter.back());
    here.toEnter.pop_back();
    const int child = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      // Gone, or replaced by what is no folder (a link), since it was listed.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || (skipRefused_ && errno == EACCES)) continue;
      fail(pathOf(name), errno);
    }
    descend(child, std::move(name), visit);
  }
}

std::string FolderWalk::path() const {
  std::string text;
  for (const Level& level : way_) {
    if (&level != &way_.front()) text += '/';
    text += level.name;
  }
  return text;
}

std::string FolderWalk::pathOf(const std::string& name) const { return path() + "/" + name; }

void FolderWalk::enter(std::string name) { way_.back().toEnter.push_back(std::move(name)); }

void FolderWalk::fail(const std::string& path, int err) const {
  throw std::filesystem::filesystem_error(operation_, std::filesystem::path(path),
                                          std::error_code(err, std::generic_category()));
}

void FolderWalk::descend(int fd, std::string name, const Visit& visit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    fail(way_.empty() ? name : pathOf(name), err);
  }
  // Another file system is mounted here: what it holds is not the tree's.
  if (!way_.empty() && st.st_dev != way_.front().device) {
    ::close(fd);
    return;
  }
  // The parent's descriptor is given up only once the child is accepted, so a skipped mount leaves
  // the parent current.
  closeCurrent();
  fd_ = fd;
  status_ = st;
  // Pushed before the visit, which queues names on this level and builds paths from it.
  way_.push_back(Level{std::move(name), st.st_dev, st.st_ino, {}});
  visit(*this);
}

bool FolderWalk::ascend(std::string& left) {
  if (way_.size() == 1) return false;
  const int parent = ::openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) fail(path() + "/..", errno);
  struct stat st {};
  if (::fstat(parent, &st) != 0) {
    const int err = errno;
    ::close(parent);
    fail(path() + "/..", err);
  }
  const Level& above = way_[way_.size() - 2];
  if (st.st_dev != above.device || st.st_ino != above.inode) {
    ::close(parent);
    throw std::filesystem::filesystem_error(std::string(operation_) + ": the folder was moved out of the one " +
                                                "the walk came down from, which it cannot go back to",
                                            std::filesystem::path(path()),
                                            std::error_code(ESTALE, std::generic_category()));
  }
  closeCurrent();
  // Popped only after the checks above, whose errors need the full path.
  left = std::move(way_.back().name);
  way_.pop_back();
  fd_ = parent;
  status_ = st;
  return true;
}

void FolderWalk::closeCurrent() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tolvkit
