/*
 * Reads the platform root from KORVI_PLATFORM_ROOT on each call, without trailing slashes; unset
 * counts as empty.
 */
#include <korvi-daemon/platform/system_paths.h>

#include <cstdlib>

namespace Platform {

std::string platformRoot() {
  const char* root = std::getenv("KORVI_PLATFORM_ROOT");
  std::string value = root != nullptr ? root : "";
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

}  // namespace Platform
