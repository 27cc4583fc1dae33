/*
 * Reads the system's boot time from /proc/stat, afresh on each call, through one shared object
 * without state.
 */
#include <korvi-daemon/platform/boot_time.h>

#include <fstream>
#include <limits>
#include <string>

namespace Platform {
namespace {

// The kernel's "btime" line of /proc/stat: the boot time in Unix seconds.
class LinuxBootTime : public BootTime {
 public:
  int bootTime(uint32_t& seconds) const override {
    std::ifstream stat("/proc/stat");
    std::string name;
    while (stat >> name) {
      if (name == "btime") {
        unsigned long long value = 0;
        // A value that doesn't fit 32 bits is a failure, not a truncated time; seconds is written
        // only on success.
        if (!(stat >> value) || value > std::numeric_limits<uint32_t>::max()) return -1;
        seconds = static_cast<uint32_t>(value);
        return 0;
      }
      // Drops the rest of the line, so only first words are compared with the name.
      stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return -1;
  }
};

}  // namespace

const BootTime& systemBootTime() {
  static const LinuxBootTime bootTime;
  return bootTime;
}

}  // namespace Platform
