// A descriptor owned by a scope, for the Linux side's raw system calls (core's ScopedFd raises and
// opens by path; these calls want a descriptor from open(2), eventfd(2), inotify_init1(2) as it comes).
// Closing keeps errno, so a failure's errno still reaches the caller after the scope ends.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace Platform {

class OwnedFd {
 public:
  // Takes `fd` over; -1 (a failed call's result) holds nothing.
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace Platform
