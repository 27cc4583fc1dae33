/*
 * Creates a uniquely named file and deletes it on destruction unless rename() or preserve() has
 * given it up. A non-empty path_ means the file is still owned; fd_ is tracked separately, with -1
 * for closed.
 */
#include <tolvkit/scoped_resource/scoped_temp_file.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/exception/errno_error.h>

#include "temp_names.h"

namespace tolvkit {

ScopedTempFile::ScopedTempFile(const Path& path, bool closeAtOnce) {
  const std::string pattern = temp_names::chooseTemplate(path, Path("/tmp").join("scoped_temp_file.XXXXXX"));
  // mkstemp writes the chosen name over the X's, so it needs a writable copy.
  std::vector<char> name = temp_names::writable(pattern);
  fd_ = ::mkstemp(name.data());
  if (fd_ < 0) TOLV_THROW_ERRNO(errno, "Can not mkstemp [%s]", pattern.c_str());
  if (closeAtOnce) close();
  path_ = Path(std::string(name.data()));
}

ScopedTempFile::~ScopedTempFile() {
  close();
  unlink();
}

void ScopedTempFile::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

void ScopedTempFile::unlink() {
  if (!isValid()) return;
  ::unlink(path_.posix_str().c_str());
  path_ = Path();
}

void ScopedTempFile::rename(const Path& target) {
  if (!isValid()) TOLV_THROW(exception::InvalidArgument, "invalid temp file");
  // If the move throws, path_ is still set and the destructor removes the file.
  temp_names::moveOnto(path_, target);
  path_ = Path();
  close();
}

Path ScopedTempFile::preserve() {
  if (!isValid()) TOLV_THROW(exception::InvalidArgument, "invalid temp file");
  Path kept = path_;
  path_ = Path();
  close();
  return kept;
}

bool ScopedTempFile::isValid() const { return !path_.posix_str().empty(); }

}  // namespace tolvkit
