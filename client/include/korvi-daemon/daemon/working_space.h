// The daemon's working space, judged before the daemon puts anything in it: root's databases, caches, log and
// lock live there by name, so no other user may add, rename or remove names in it or on the way to it.
//
// Stateless; call from the main thread before the working space is used.
#pragma once

#include <string>

namespace KorviDaemon {

// Makes `path` (with the missing folders on the way, mode 0755) when it is missing, then judges it. Refuses,
// false with one line in `problem` naming the path and what to do: a working space that is not a folder, that
// is a link, or that is another user's; a link on the way that is another user's or that lies in a folder
// others can write; a folder on the way that others can write and that is not sticky (they could rename what
// follows), or that is sticky and whose next entry is another user's. Folders group 0 may write count as the
// owner's. A working space of the effective user's that group or others may write is made writable by its
// owner alone (its other bits kept), through the descriptor judged; `note` then says what its mode was. Then every
// entry in it that is not the effective user's own (another's node, a link, a file with a second name, a folder
// others may write) is set aside, unfollowed, as "<name>.set-aside-XXXXXX/<name>" and named in `note`; one that
// cannot be is refused. `note` is left empty when nothing was changed.
bool prepareWorkingSpace(const std::string& path, std::string& problem, std::string& note);

}  // namespace KorviDaemon
