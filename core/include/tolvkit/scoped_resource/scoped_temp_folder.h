// A new folder with a unique name (mode 0700), removed with everything in it when
// the object is destroyed unless the owner keeps it (preserve) or moves it (rename).
//
// Names come from a template as for ScopedTempFile; the default is
// "/tmp/scoped_temp_folder.XXXXXX". The object owns the folder while getPath() is
// non-empty.
#pragma once

#include <tolvkit/path/path.h>

namespace tolvkit {

class ScopedTempFolder {
 public:
  explicit ScopedTempFolder(const Path& path = Path());
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;
  // Removes an owned folder; a failure is logged, never raised.
  virtual ~ScopedTempFolder();

  // Removes the owned folder (a failure raises std::filesystem::filesystem_error)
  // and creates a new one from `path`.
  void create(const Path& path);
  static Path getDefaultTempName();

  // Removes the folder with its content and gives up ownership; a failure raises
  // std::filesystem::filesystem_error and the object keeps the folder.
  void unlink();
  // Moves the folder onto `target` and gives up ownership. Without a folder, or onto
  // its own path, InvalidArgument; a failed rename raises by errno.
  void rename(const Path& target);
  // Gives up ownership and returns the path; the folder stays.
  Path preserve();

  bool isValid() const;
  Path getPath() const { return path_; }

 private:
  Path path_;
};

}  // namespace tolvkit
