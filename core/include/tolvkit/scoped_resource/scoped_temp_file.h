// A new file with a unique name, deleted when the object is destroyed unless the
// owner keeps it (preserve) or moves it into place (rename).
//
// Names come from a template whose last six characters are "XXXXXX", replaced by
// random letters and digits: an empty path gives "/tmp/scoped_temp_file.XXXXXX", a
// path ending in "XXXXXX" is used as is, any other path gets ".XXXXXX" appended (so
// the temporary file for /data/state.json lies beside it). The file is created
// exclusively with mode 0600.
//
// The object owns the file while getPath() is non-empty; rename, preserve and
// unlink end ownership. Failures to close or delete are ignored.
#pragma once

#include <tolvkit/path/path.h>

namespace tolvkit {

class ScopedTempFile {
 public:
  // Creates the file (mkstemp; a missing folder raises FileNotExist) and keeps it
  // open unless `closeAtOnce`.
  explicit ScopedTempFile(const Path& path = Path(), bool closeAtOnce = false);
  ScopedTempFile(const ScopedTempFile&) = delete;
  ScopedTempFile& operator=(const ScopedTempFile&) = delete;
  // Closes the descriptor and deletes an owned file.
  virtual ~ScopedTempFile();

  void close();
  // Deletes the file if owned and gives up ownership; the descriptor stays open.
  void unlink();
  // Moves the file onto `target` (replacing a file there atomically), closes the
  // descriptor and gives up ownership. Without a file, or onto its own path,
  // InvalidArgument; a failed rename raises by errno and the object still owns
  // (and will delete) the file.
  void rename(const Path& target);
  // Gives up ownership, closes the descriptor and returns the path; the file stays.
  Path preserve();

  bool isValid() const;
  Path getPath() const { return path_; }
  // The open descriptor, or -1.
  int getFileDescripter() const { return fd_; }

 private:
  int fd_ = -1;
  Path path_;
};

}  // namespace tolvkit
