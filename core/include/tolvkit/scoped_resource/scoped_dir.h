// A directory stream, closed when the object is destroyed.
#pragma once

#include <dirent.h>

#include <tolvkit/path/path.h>

namespace tolvkit {

class ScopedDir {
 public:
  // opendir(3); a failure raises by errno ("failed to opendir[path]").
  explicit ScopedDir(const Path& path);
  // Takes over the stream; `other` is left without one.
  ScopedDir(ScopedDir&& other) noexcept;
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
  // Closes the stream; a failure is logged (unless an exception is propagating),
  // never raised.
  virtual ~ScopedDir();

  // The next entry's name other than "." and "..", valid until the next read or the
  // destruction; null at the end of the directory or on a read error.
  const char* read();

 private:
  Path path_;
  DIR* dir_ = nullptr;
  int uncaught_;  // exceptions in flight at construction
};

}  // namespace tolvkit
