#include <korvi-kext/testing/device_release.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace korvi::kext::testing {

bool waitUntilReleased(const std::string& device, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A block device opened with O_EXCL is refused with EBUSY while a file system claims it.
    const int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace korvi::kext::testing
