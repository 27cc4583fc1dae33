// The daemon's working space, judged before the daemon puts anything in it: root's databases, caches, log and
// lock live there by name, so no other user may add, rename or remove names in it or on the way to it.
//
// Stateless; call from the main thread before the working space is used.
#pragma once

#include <memory>
#include <string>

#include <tolvkit/scoped_resource/scoped_fd.h>

namespace KorviDaemon {

// Judges `path` and the real way to it (its links resolved), then holds it. Every folder on either way, the
// working space and each entry in it are judged by one judgement, tolvkit::changeRights (owner, mode, access ACL
// and, for a folder, default ACL; root's group counts as the owner's). Refuses, nullptr with one line in `problem`
// naming the path and what to change: a working space that is not a folder, that is a link, that is another
// user's or whose default ACL lets others write what is made in it; on the way, a folder that is neither root's
// nor the effective user's, that others may write and that is not sticky (they could rename what follows), that
// is sticky and whose next entry is another user's or a link, whose ACL cannot be read or whose default ACL lets
// others write, or another user's link anywhere. Each folder of the real way is judged on its descriptor before
// its next name is opened; a ".." over a missing folder is resolved first, and the missing folders (mode 0755)
// are made only below folders judged. A ".." after a name missing in a folder that others may write (or that is
// refused as above) is refused too: it would follow whatever another user puts at that name. A working space of the
// effective user's that group or others may write (by its mode or an access ACL) is made writable by its owner alone
// (its other bits kept), through the descriptor judged; `note` then says what its mode was. Before that a mark,
// "found-open", is put in it and synced, and it goes only once every entry is judged: a start stopped or refused in
// between (or a working space closed by hand since) leaves the next start judging the working space as found open,
// and `note` says so; whatever another user put at the mark's name counts as the mark too, and is set aside last.
// Then what an earlier start set aside there and was stopped before closing to others is closed
// (tolvkit::finishSetAsides) and named in `note`, and every entry in it that is not the effective user's own
// (another's node, a link, a file or folder that others may change) is set aside, unfollowed, as
// "<name>.set-aside-XXXXXX/<name>" (tolvkit::setAsidePrivately: a long name is cut in the folder's); a file with a
// second name too when the working space was found open to others, at this start or one stopped since, for another
// user could then have linked a file of root's there (a name made elsewhere, in a working space no one else could
// write, changes nothing in it). `note` names the first ten set aside and counts the rest; one that cannot be set
// aside is refused. No refusal carries where in the daemon it arose. `note` is left empty when nothing was changed.
//
// The working space's descriptor, its path the real one, which the daemon keeps for its life and works below:
// no folder on that way can be renamed by another user.
std::unique_ptr<tolvkit::ScopedFd> prepareWorkingSpace(const std::string& path, std::string& problem,
                                                       std::string& note);

}  // namespace KorviDaemon
