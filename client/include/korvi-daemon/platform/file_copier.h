// The system copy engine behind the daemon's copyFile: data, permission bits and extended
// attributes, folders recursively, cloned where the file system can.
#pragma once

#include <string>

namespace Platform {

class FileCopier {
 public:
  virtual ~FileCopier();

  // Copies `from` to `to`, which must not exist yet. A symbolic link is copied as a link
  // (never followed); a folder with everything below it; a regular file by cloning its
  // extents when the file system can, else by copying its bytes, then its permission bits
  // and extended attributes (a destination that takes no extended attributes is no
  // error). Returns 0, or -1 with errno set; what was copied before a failure stays.
  // Safe to call from several threads on different paths.
  virtual int copy(const std::string& from, const std::string& to) const = 0;
};

// The system's engine (copyfile with COPYFILE_CLONE semantics on macOS; FICLONE with a
// data-copy fallback on Linux). Stateless; always available.
const FileCopier& systemFileCopier();

// The engine in use: the system's unless a test installed another.
const FileCopier& currentFileCopier();

// Installs `copier` for the whole process (nullptr restores the system's) and returns the
// previously installed test engine (nullptr when it was the system's). The swap is atomic;
// the caller keeps `copier` alive until it is replaced. Meant for tests only.
const FileCopier* setFileCopierForTesting(const FileCopier* copier);

}  // namespace Platform
