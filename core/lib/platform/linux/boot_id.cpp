#include <tolvkit/platform/boot_id.h>

#include <fstream>

namespace tolvkit::platform {

std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!std::getline(in, id) || id.find_first_of(" \t") != std::string::npos) return "";
  return id;
}

}  // namespace tolvkit::platform
