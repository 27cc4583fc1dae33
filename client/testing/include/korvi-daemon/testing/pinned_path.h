// Test helper: a path that this process can neither unlink nor rename while the helper lives, for
// the failure paths of removals and renames.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

namespace korvi::testing {

// An immutable entry for root (whom permissions do not stop), a folder without write permission
// above it otherwise. held() tells whether the file system let it be pinned.
class Pinned {
 public:
  explicit Pinned(std::string path) : path_(std::move(path)) {
    if (::geteuid() == 0) {
      held_ = setImmutable(true);
    } else {
      held_ = ::chmod(parent().c_str(), 0500) == 0;
    }
  }
  ~Pinned() {
    if (!held_) return;
    if (::geteuid() == 0) {
      setImmutable(false);
    } else {
      ::chmod(parent().c_str(), 0700);
    }
  }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

  bool held() const { return held_; }

 private:
  std::string parent() const { return std::filesystem::path(path_).parent_path().string(); }
  bool setImmutable(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  std::string path_;
  bool held_ = false;
};

}  // namespace korvi::testing
