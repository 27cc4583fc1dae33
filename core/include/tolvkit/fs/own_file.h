// Opening a file of this process's own in a folder that other users may write to (a
// sticky, world-writable log folder): a name someone else planted there is never written.
#pragma once

#include <sys/types.h>

#include <string>

namespace tolvkit {

// Opens `path` with the open(2) `flags` (O_CREAT, O_TRUNC and O_APPEND as usual; O_NOFOLLOW
// and O_CLOEXEC are always added). An existing name is used only when it is a regular file
// of the effective user with one link; anything else found there (a symbolic or hard link,
// another user's file, a fifo) is removed from the folder, unopened and unwritten, and with
// O_CREAT a new file is made in its place with O_EXCL and `mode` less the umask. O_TRUNC
// takes effect only once the file is known to be ours.
// Returns the descriptor, owned by the caller; or -1 with errno set (a directory at the name
// gives EISDIR, a name that keeps changing under the call EEXIST). Never throws; safe from
// any thread.
int openOwnFile(const std::string& path, int flags, mode_t mode);

}  // namespace tolvkit
