// Opening a shared folder (one under "/tmp") that privileged processes trust.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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
// temporary folder): our own private folder at `dir` is kept with what it holds,
// also one that another claimer of ours puts there meanwhile (it is never set aside);
// else a fresh folder with `mode` (umask aside) is made in a new private folder
// beside it and put at the name in one step (placeEntry), whatever holds the name
// and however often another user takes it again; what held it (another user's
// folder or file, a link, a folder others may write) is left untouched and never
// followed in "<dir>.set-aside-XXXXXX/<name>". Raises by errno when the parent
// refuses us, NoPerm when the folder at the name is not the one made (only where
// others may rename our entries: a parent that is not sticky).
ScopedFd claimOwnedDir(const Path& dir, mode_t mode);

// claimOwnedDir, for a name others may plant at again and again (whenever our folder is gone): what earlier claims
// set aside beside it ("<dir>.set-aside-XXXXXX" folders of ours holding what was planted) is removed, taken over
// first (takeOverFolderTree, removeTakenOverTree) so that no one adds to it meanwhile; only what this claim set aside
// stays, so the set-asides of one name do not pile up. A set-aside that cannot be removed is logged and left, as is
// one that another claimer of ours is making. Raises as claimOwnedDir.
ScopedFd claimOwnedDirKeepingLastSetAside(const Path& dir, mode_t mode);

// Whether `dir` is a real folder (a symbolic link is not followed) of the effective user's that no
// other user may enter: no group or other bits. Judged on the opened folder. Raises nothing.
bool isPrivateDir(const Path& dir);

// For a fixed name in a folder every user may write, by a process that cannot move what another
// user put there: makes `dir` (mode 0700) when nothing holds the name, then isPrivateDir. Anything
// else at the name (another user's folder, a link, a file, a folder of ours that others may enter)
// is left as it is and gives false, as does a parent that refuses us: the caller then chooses
// another name. Raises nothing.
bool ensurePrivateDir(const Path& dir);

// Puts the entry `from` of the folder `fromDir` at `to` of `toDir` (one file
// system) in one step, never following a link: moved when nothing holds `to`,
// else the two exchanged, so that what held `to` ends at `from`. Another user
// who takes the name again and again cannot keep it: only one who empties and
// fills it in turn between our two calls, every round, makes this raise
// (EBUSY). In a sticky folder only the owner of an entry, the folder's or a
// privileged process may move it. True when something held `to`; raises by
// errno.
bool placeEntry(int fromDir, const std::string& from, int toDir, const std::string& to);

// Moves the entry `entry` of the folder `dirFd` itself (never what a link
// points to), under the name `name` ends in, into a new folder of the effective
// user's (mode 0700) beside `name`, "<name>.set-aside-XXXXXX", and returns its
// new path. A name longer than 64 bytes gives the folder only its first 48 (never
// cutting a UTF-8 character): a set-aside fits whatever the name's length. Raises
// by errno (and removes the new folder again).
Path setAside(int dirFd, const std::string& entry, const Path& name);

// As setAside, and a folder set aside becomes the effective user's with mode 0700 (owner first), it and every
// folder below it (takeOverFolderTree, from a descriptor of it opened in the new folder), so that a process that
// kept one of them open or works in one (another user's, in a folder they could write) can add no names to it any
// more; the files and links it holds are left as they are, and an entry other than a folder is only moved. Once it
// is all done, an empty file of ours beside the entry set aside, named by the folder's prefix
// ("<name>.set-aside-XXXXXX/<name>.taken-over", <name> cut as above), marks it finished. Raises by errno when a folder
// cannot be taken over; what was taken over then stays so, set aside and unmarked, for finishSetAsides.
Path setAsidePrivately(int dirFd, const std::string& entry, const Path& name);

// Finishes in the folder `dirFd` (named `dir`) what setAsidePrivately was stopped before finishing (a failure, a
// kill): every folder "*.set-aside-*" there that is the effective user's, that no one else may change and that bears
// no mark is taken over, it and every folder below it (takeOverFolderTree), and marked. Returns the paths of those
// it finished. For a folder no one else may change, before anything in it is used. Raises by errno when the folder
// cannot be listed or one of them cannot be taken over; what was taken over then stays so.
std::vector<Path> finishSetAsides(int dirFd, const Path& dir);

// True when `file` is a regular file of the effective user's in a folder that
// openOwnedDir accepts: a flag only this user (root, for a privileged process)
// can have raised. Judged on the folder's descriptor, never following a link;
// false on any failure.
bool ownFlagFileExists(const Path& file);

}  // namespace tolvkit
