// Test helper: a file system of its own of a few hundred kilobytes (tmpfs) mounted on a folder for
// the scope's life, so that a test can fill it and see what the code under test does on a full
// disk. Mounting needs root (CAP_SYS_ADMIN): a test skips first with TOLVKIT_SKIP_UNLESS(Need::kRoot),
// and a refused mount (refusal() says why) is then a failure. Not thread-safe; the folder must outlive the object.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tolvkit::testing {

class ScopedSmallFileSystem {
 public:
  ScopedSmallFileSystem(const std::string& folder, size_t bytes) : folder_(folder) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      refusal_ = "cannot mount a small tmpfs on " + folder + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~ScopedSmallFileSystem() {
    // Lazily, so that a child the test failed to reap does not keep the mount.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  ScopedSmallFileSystem(const ScopedSmallFileSystem&) = delete;
  ScopedSmallFileSystem& operator=(const ScopedSmallFileSystem&) = delete;

  // Empty when mounted, else why not.
  const std::string& refusal() const { return refusal_; }

  // Writes `name` in the folder until the file system has no byte left: true once full.
  bool fill(const std::string& name) const {
    const int fd = ::open((folder_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    bool full = false;
    // Ever smaller writes take the last part of a block too.
    for (size_t size = block.size(); size > 0;) {
      if (::write(fd, block.data(), size) >= 0) continue;
      if (errno != ENOSPC) break;
      full = true;
      size /= 2;
    }
    ::close(fd);
    return full;
  }

 private:
  std::string folder_;
  std::string refusal_;
  bool mounted_ = false;
};

}  // namespace tolvkit::testing
