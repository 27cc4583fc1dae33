/*
 * Looks a name up in the folders of PATH, in their order, and gives the first path that exists, or
 * an empty string when there is none.
 */
#include <korvi-ui/testing/program_in_path.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace korvi::ui::testing {

std::string programInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (std::filesystem::exists(candidate)) return candidate.string();
  }
  return "";
}

}  // namespace korvi::ui::testing
