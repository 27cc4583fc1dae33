#include <tolvkit/testing/temp_dir.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

#include <tolvkit/testing/leftover_sweep.h>

namespace tolvkit::testing {

TempDir::TempDir() : TempDir(testTempBase()) {}

TempDir::TempDir(const std::string& base) {
  // The name carries this program's identity: should it be killed, the next test program's start
  // removes the folder (leftover_sweep.h).
  std::string pattern = base + "/korvi-test-" + testStarterTag() + "-XXXXXX";
  process::RunRecord* record = keptRunRecord();
  if (record == nullptr) {
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buffer.data();
    return;
  }
  // A run that keeps a record names the folder there before making it.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = pattern.substr(0, pattern.size() - 6);
    for (int i = 0; i < 6; ++i) path += kLetters[random() % (sizeof kLetters - 1)];
    record->addFolder(::geteuid(), path);
    if (::mkdir(path.c_str(), 0700) == 0) {
      path_ = path;
      return;
    }
    if (errno != EEXIST) break;
  }
  throw std::runtime_error("cannot make a folder for " + pattern);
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
