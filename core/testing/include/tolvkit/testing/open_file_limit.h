// Test helper: the process's open-file limit (RLIMIT_NOFILE, its soft value) lowered for the scope's life, as a
// service manager sets it, and put back after. Lowering it is open to every user; the process's descriptors already
// open above it stay open. Not thread-safe: the limit is the whole process's.
#pragma once

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tolvkit::testing {

class ScopedOpenFileLimit {
 public:
  explicit ScopedOpenFileLimit(rlim_t soft) {
    if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) {
      refusal_ = std::string("cannot read the open-file limit: ") + std::strerror(errno);
      return;
    }
    rlimit lowered = before_;
    lowered.rlim_cur = soft;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      refusal_ = std::string("cannot lower the open-file limit: ") + std::strerror(errno);
      return;
    }
    lowered_ = true;
  }
  ~ScopedOpenFileLimit() {
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &before_);
  }
  ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
  ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;

  // Empty when lowered, else why not.
  const std::string& refusal() const { return refusal_; }

 private:
  rlimit before_{};
  bool lowered_ = false;
  std::string refusal_;
};

}  // namespace tolvkit::testing
