// The daemon's working space, judged before the daemon puts anything in it: root's databases, caches, log and
// lock live there by name, so no other user may add, rename or remove names in it or on the way to it.
//
// Stateless; call from the main thread before the working space is used.
#pragma once

#include <memory>
#include <string>

#include <tolvkit/scoped_resource/scoped_fd.h>

namespace KorviDaemon {

// Judges `path` and the real way to it (its links resolved), then holds it. Refuses, nullptr with one line in
// `problem` naming the path and what to do: a working space that is not a folder, that is a link, or that is
// another user's; a link on the way that is another user's or that lies in a folder others can write; a folder on
// the real way that is neither root's nor the effective user's, that others can write (by its mode or its access
// ACL; one that cannot be read is refused too) and that is not sticky (they could rename what follows), or that is
// sticky and whose next entry is another user's. Folders group 0 may write count as the owner's. Each folder is
// judged on its descriptor before its next name is opened, and the missing ones (mode 0755) are made only below
// folders judged. A working space of the effective user's that group or others may write is made writable by its
// owner alone (its other bits kept), through the descriptor judged; `note` then says what its mode was. Then what an
// earlier start set aside there and was stopped before closing to others is closed (tolvkit::finishSetAsides) and
// named in `note`, and every
// entry in it that is not the effective user's own (another's node, a link, a file with a second name, a folder
// others may write) is set aside, unfollowed, as "<name>.set-aside-XXXXXX/<name>" and named in `note`; one that
// cannot be is refused. `note` is left empty when nothing was changed.
//
// The working space's descriptor, its path the real one, which the daemon keeps for its life and works below:
// no folder on that way can be renamed by another user.
std::unique_ptr<tolvkit::ScopedFd> prepareWorkingSpace(const std::string& path, std::string& problem,
                                                       std::string& note);

}  // namespace KorviDaemon
