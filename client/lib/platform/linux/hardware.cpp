#include <korvi-daemon/platform/hardware.h>

#include <unistd.h>

#include <limits>

namespace Platform {
namespace {

class LinuxHardware : public Hardware {
 public:
  int memoryBytes(uint64_t& bytes) const override {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return -1;
    bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    return 0;
  }
  int logicalCpuCount(int32_t& count) const override {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0 || online > std::numeric_limits<int32_t>::max()) return -1;
    count = static_cast<int32_t>(online);
    return 0;
  }
};

}  // namespace

const Hardware& systemHardware() {
  static const LinuxHardware hardware;
  return hardware;
}

}  // namespace Platform
