#include <korvi-daemon/platform/system_paths.h>

namespace Platform {

std::string systemPath(const std::string& macPath) {
  if (macPath.rfind("/dev/disk", 0) == 0 || macPath.rfind("/dev/rdisk", 0) == 0) return macPath;
  return platformRoot() + macPath;
}

}  // namespace Platform
