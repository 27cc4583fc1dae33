// The one depth-first walk of the folder tree operations (dir.h): over a tree that others may be changing, with a
// bounded number of descriptors and memory linear in the depth, however deep the tree is.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvkit {

// Walks the folders below an open folder, a folder before what it holds. Each folder is opened through its
// parent's descriptor without following a link and judged on its own descriptor; a folder of another file system
// (one mounted there) is never entered. The walk holds two descriptors of its own at most, and for each level of
// its way down only the name it went in by and the names still to enter there: going back up it opens ".." of the
// folder it leaves and goes on only when that is the folder it came from (device and inode). A path is built only
// when asked for (for a message, or a list the caller keeps). One walk per object, not thread-safe; errors are
// std::filesystem::filesystem_error naming the walk's operation and the path.
class FolderWalk {
 public:
  // Called in every folder the walk reaches, the top first, while it is the walk's current folder.
  using Visit = std::function<void(FolderWalk& walk)>;
  // Called once the walk has gone back up from a folder below the top, with its parent the current folder again
  // and `name` the entry it went in by: the folder and all below it are walked.
  using Leave = std::function<void(FolderWalk& walk, const std::string& name)>;

  // `operation` names the walk in its errors, `top` the top folder. With `skipRefused`, a folder that refuses to
  // be opened (EACCES: a user's own mount that not even root may enter) is passed over; otherwise it fails the walk.
  FolderWalk(const char* operation, std::string top, bool skipRefused);
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;
  ~FolderWalk();

  // Walks from the open folder `topFd`, whose descriptor stays the caller's. A folder to enter that is gone, or
  // is no folder any more, by the time it is reached is passed over. Raises, with what was done before kept, when
  // a folder cannot be opened or looked at, or with ESTALE when the folder above one it leaves is not the one it
  // came from (moved meanwhile).
  void run(int topFd, const Visit& visit, const Leave& leave = {});

  // The current folder's descriptor (open for reading), its status and its path.
  int fd() const { return fd_; }
  const struct stat& status() const { return status_; }
  std::string path() const;
  // The path of the current folder's entry `name`.
  std::string pathOf(const std::string& name) const;
  // Has the walk enter the current folder's entry `name` after this visit.
  void enter(std::string name);

  // Raises the walk's error for `path` and `err`.
  [[noreturn]] void fail(const std::string& path, int err) const;

 private:
  // One folder on the way from the top down to the current one.
  struct Level {
    std::string name;  // the top's path for the first
    dev_t device;
    ino_t inode;
    std::vector<std::string> toEnter;
  };

  // Makes the folder open at `fd`, entered by `name`, the current one and visits it.
  void descend(int fd, std::string name, const Visit& visit);
  // Makes the parent of the current folder the current one again, `left` the name it went in by; false at the top.
  bool ascend(std::string& left);
  void closeCurrent();

  const char* operation_;
  bool skipRefused_;
  std::vector<Level> way_;
  int fd_ = -1;
  struct stat status_ {};
};

}  // namespace tolvkit
