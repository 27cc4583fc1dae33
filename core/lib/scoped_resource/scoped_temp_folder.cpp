/*
 * Creates a private, uniquely named folder and removes it with its content on destruction unless
 * rename() or preserve() has given it up. A non-empty path_ marks ownership.
 */
#include <tolvkit/scoped_resource/scoped_temp_folder.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>
#include <tolvkit/fs/dir.h>
#include <tolvkit/log/log.h>

#include "temp_names.h"

namespace tolvkit {

ScopedTempFolder::ScopedTempFolder(const Path& path) { create(path); }

ScopedTempFolder::~ScopedTempFolder() {
  if (!isValid()) return;
  // An exception leaving a destructor would end the program, so a failed removal is only logged;
  // unlink() lets it reach the caller.
  try {
    rmdir_recursively(path_);
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to remove temp folder[%s], %s", path_.posix_str().c_str(), e.what());
  }
  path_ = Path();
}

Path ScopedTempFolder::getDefaultTempName() { return Path("/tmp").join("scoped_temp_folder.XXXXXX"); }

void ScopedTempFolder::create(const Path& path) {
  // Removes a folder owned from an earlier call; if a later step fails, the object is left owning
  // nothing.
  unlink();
  const std::string pattern = temp_names::chooseTemplate(path, getDefaultTempName());
  std::vector<char> name = temp_names::writable(pattern);
  if (::mkdtemp(name.data()) == nullptr) TOLV_THROW_ERRNO(errno, "failed to mkdtemp[%s]", pattern.c_str());
  // mkdtemp's mode is subject to the umask; the folder must be private whatever it is.
  if (::chmod(name.data(), 0700) != 0) {
    // rmdir may overwrite errno, so the chmod error is saved first.
    const int err = errno;
    ::rmdir(name.data());
    TOLV_THROW_ERRNO(err, "failed to chmod[%s]", name.data());
  }
  path_ = Path(std::string(name.data()));
}

void ScopedTempFolder::unlink() {
  if (!isValid()) return;
  rmdir_recursively(path_);
  // Cleared only after removal succeeds, so after a failure the destructor tries again.
  path_ = Path();
}

void ScopedTempFolder::rename(const Path& target) {
  if (!isValid()) TOLV_THROW(exception::InvalidArgument, "invalid temp folder");
  temp_names::moveOnto(path_, target);
  path_ = Path();
}

Path ScopedTempFolder::preserve() {
  if (!isValid()) TOLV_THROW(exception::InvalidArgument, "invalid temp folder");
  Path kept = path_;
  path_ = Path();
  return kept;
}

bool ScopedTempFolder::isValid() const { return !path_.posix_str().empty(); }

}  // namespace tolvkit
