// Opening a shared folder (one under "/tmp") that privileged processes trust.
#pragma once

#include <sys/types.h>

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

// openOwnedDir for a fixed name in a folder every user may write (the shared
// temporary folder): a missing `dir` is made with `mode`, and whatever else
// holds the name (another user's folder or file, a link, a folder others may
// write) is set aside and a fresh folder made, so that no other user can deny
// the name to us. Raises as openOwnedDir when the name cannot be won in a few
// rounds (someone keeps taking it), errno errors when the parent refuses us.
ScopedFd claimOwnedDir(const Path& dir, mode_t mode);

// Whether `dir` is a real folder (a symbolic link is not followed) of the effective user's that no
// other user may enter: no group or other bits. Judged on the opened folder. Raises nothing.
bool isPrivateDir(const Path& dir);

// For a fixed name in a folder every user may write, by a process that cannot move what another
// user put there: makes `dir` (mode 0700) when nothing holds the name, then isPrivateDir. Anything
// else at the name (another user's folder, a link, a file, a folder of ours that others may enter)
// is left as it is and gives false, as does a parent that refuses us: the caller then chooses
// another name. Raises nothing.
bool ensurePrivateDir(const Path& dir);

// Moves the entry at `path` itself (never what a link points to), under its own
// name, into a new folder of the effective user's (mode 0700) beside it,
// "<name>.set-aside-XXXXXX", and returns the entry's new path. In a sticky
// folder only the entry's owner or a privileged process may move it. Raises by
// errno (and removes the new folder again).
Path setAside(const Path& path);

}  // namespace tolvkit
