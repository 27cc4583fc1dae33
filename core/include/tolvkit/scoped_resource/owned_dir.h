// Opening a shared folder (one under "/tmp") that privileged processes trust.
#pragma once

#include <tolvkit/path/path.h>
#include <tolvkit/scoped_resource/scoped_fd.h>

namespace tolvkit {

// Opens `dir` only when no other user can have planted or changed anything in
// it: a real directory (a symbolic link is refused by the open), owned by the
// effective user and writable by neither group nor others. Work inside it
// through the returned descriptor (openat) or by plain names below `dir`.
// Open failures raise by errno (a non-directory gives NotDir); a directory of
// another owner or with group/other write access raises NoPerm.
ScopedFd openOwnedDir(const Path& dir);

}  // namespace tolvkit
