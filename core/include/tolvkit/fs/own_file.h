// Opening a file of this process's own in a folder that other users may write to (a
// sticky, world-writable log folder): a name someone else planted there is never written.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace tolvkit {

// Opens `path` with the open(2) `flags` (O_CREAT, O_TRUNC and O_APPEND as usual; O_NOFOLLOW
// and O_CLOEXEC are always added). An existing name is used only when it is a regular file of
// the effective user with one link. What another user can have planted there (any node of
// another owner, a symbolic link, a regular file with further hard links) is removed from the
// folder, unopened and unwritten, and with O_CREAT a new file is made in its place with O_EXCL
// and `mode` less the umask. O_TRUNC takes effect only once the file is known to be ours.
// Returns the descriptor, owned by the caller; or -1 with errno set: EISDIR for a directory at
// the name, EEXIST for another node of the effective user's (a device, a fifo), left as it is,
// or for a name that keeps changing under the call. Never throws; safe from any thread.
int openOwnFile(const std::string& path, int flags, mode_t mode);

// openOwnFile as a stdio stream, its mode following `flags` (O_APPEND appends, O_RDWR reads and
// writes). The stream is the caller's to fclose; nullptr with errno set as openOwnFile sets it.
std::FILE* openOwnStream(const std::string& path, int flags, mode_t mode);

}  // namespace tolvkit
