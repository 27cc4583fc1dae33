// A private temporary folder for one test, removed with everything in it.
#pragma once

#include <string>

namespace tolvkit::testing {

class TempDir {
 public:
  // Below TMPDIR (/tmp when unset).
  TempDir();
  // Below `base`, which must exist.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Removes `path` with everything in it, giving its owner access back to folders a test left read-only first.
// Never raises; what cannot be removed stays.
void removeTestFolder(const std::string& path);

}  // namespace tolvkit::testing
