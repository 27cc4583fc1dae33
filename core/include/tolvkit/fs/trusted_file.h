// Opening a file whose content a privileged reader takes as its own (a configuration, a database): one that only
// root or the effective user can have written, judged on its descriptor. Stateless; safe from any thread; never
// throws.
#pragma once

#include <sys/types.h>

#include <string>

namespace tolvkit {

// Opens `path` with the open(2) `flags` (O_NOFOLLOW and O_CLOEXEC are always added; O_CREAT makes a missing file
// with `mode` less the umask) in the folder holding it, opened first. Used only when what was opened is a regular
// file that only root and the effective user may change (changeRights): never what a link at the name leads to,
// another user's file or one an ACL or its mode lets another write. A file with a second name is used only in a
// folder that only they may add names to, as is the working space: elsewhere that name can be one another user
// chose for a file of root's. The descriptor, owned by the caller; or -1 with `why` set to one line naming what
// was wrong (errno then says why for a failed call).
int openTrustedFile(const std::string& path, int flags, mode_t mode, std::string& why);

}  // namespace tolvkit
