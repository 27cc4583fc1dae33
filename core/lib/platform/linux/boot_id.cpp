#include <tolvkit/platform/boot_id.h>

#include <fstream>

namespace tolvkit::platform {

namespace {

std::string readBootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!std::getline(in, id) || id.find_first_of(" \t") != std::string::npos) return "";
  return id;
}

}  // namespace

std::string bootId() {
  // A process lives in one boot: once read, the id holds for its life, also where /proc is later covered or gone
  // (a private mount namespace, a chroot).
  static const std::string id = readBootId();
  if (!id.empty()) return id;
  return readBootId();
}

}  // namespace tolvkit::platform
