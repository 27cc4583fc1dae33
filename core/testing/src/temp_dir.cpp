#include <tolvkit/testing/temp_dir.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <tolvkit/testing/leftover_sweep.h>

namespace tolvkit::testing {

TempDir::TempDir() : TempDir(testTempBase()) {}

TempDir::TempDir(const std::string& base) {
  // The name carries this program's identity: should it be killed, the next test program's start
  // removes the folder (leftover_sweep.h).
  std::string pattern = base + "/korvi-test-" + testStarterTag() + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = buffer.data();
}

TempDir::~TempDir() { removeTestFolder(path_); }

void removeTestFolder(const std::string& path) {
  std::error_code ignored;
  // Tests may leave read-only folders behind; give the owner access back first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
    }
  }
  std::filesystem::remove_all(path, ignored);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

}  // namespace tolvkit::testing
