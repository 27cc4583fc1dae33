// Directory trees and directory chains.
//
// The tree operations (rmdir_, cpdir_, chmod_recursively, restrictToOwner, takeOverFolderTree, removeTakenOverTree)
// and entryNames raise std::filesystem::filesystem_error; mkdirRecursive and prepareDir raise the
// exception classes of tolvkit/exception. What was done before a failure stays.
//
// chmod_recursively, restrictToOwner and takeOverFolderTree walk a tree however deep with a handful of descriptors
// open and memory linear in the depth: each folder is reached through its parent's descriptor, and going back up the
// walk reopens the parent as ".." of the folder it leaves. A folder moved
// out of its parent while the walk is below it fails the walk (ESTALE), rather than have it go on elsewhere: only the
// effective user can move one in a tree restrictToOwner or takeOverFolderTree walks.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>

namespace tolvkit {

// Removes the path and everything below it; a missing path is no error.
void rmdir_recursively(const Path& path);

// Copies the tree below `from` into `to`; an existing destination file makes it fail.
void cpdir_recursively(const Path& from, const Path& to);

// Sets the permission bits of `path` and of everything below it, parents before
// their entries. Symbolic links are skipped: neither they nor their targets are
// changed and linked directories are not entered (a link given as `path`
// changes nothing). Entries below `path` that vanish while the walk runs are
// skipped; an entry of another file system (one mounted below `path`) is neither
// changed nor entered. A directory whose new bits deny its owner reading or
// searching cannot be listed afterwards and fails the walk. Where the system cannot
// change an entry's bits without following it, folders, regular files and FIFOs
// are changed through a descriptor of their own; any other entry then fails the walk.
void chmod_recursively(const Path& path, std::filesystem::perms permissions);

// Takes every group and other permission bit from `path` and everything below
// it, walked as chmod_recursively walks (links skipped, never followed); the
// owner's bits stay and an entry already private is not touched. For trees of
// private data that an older release made readable by everyone, where other users
// may have put folders and names of their own while they could:
// - a folder of another owner becomes the effective user's, on its descriptor and
//   before the walk lists it (the owner first, as takeOverFolderTree does): its user
//   can move nothing on the walk's way any more, nor add names to it through a
//   descriptor they kept;
// - an entry other than a folder with more than one name keeps its bits: the name
//   may be another user's second one for a file elsewhere. Such entries are returned,
//   for the caller to say so.
// Raises EPERM where the effective user may not take a folder over (not root).
std::vector<Path> restrictToOwner(const Path& path);

// The names of the entries of the open folder `dirFd` (named `path` in errors), "." and ".." left out, listed from
// its start through a copy of the descriptor; its place in the folder is at the start again after.
std::vector<std::string> entryNames(int dirFd, const Path& path);

// Makes the open folder `dirFd` (named `path` in errors) and every folder below it the effective user's with mode
// 0700, the owner first, each through a descriptor of its own opened in its parent's (a link is never followed),
// a folder before what it holds: a process of another user working in any of them, or holding one open, can add
// no name to it any more, and what a folder holds is listed only once no one else can change it. Files, links and
// other entries are left as they are: changing one would change what it shares with its other names, and a
// descriptor already open for writing keeps writing. A folder another file system is mounted at is left as it is,
// and so is what it holds: a user's own mount there (FUSE), which root cannot even look into, cannot stop the walk.
// What was changed before a failure stays changed.
void takeOverFolderTree(int dirFd, const Path& path);

// What a restriction left to its caller.
struct Restriction {
  // The picked files to renew (renewFiles).
  std::vector<Path> renewals;
  // The entries that kept their bits for having another name.
  std::vector<Path> linked;
};

// Removes the entry `name` of the open folder `parentFd` (the folder it names as `path` in errors) and, for a
// folder, everything below it, never following a link; a missing entry is no error. Only for a tree no one else can
// change any more (taken over by takeOverFolderTree, in a folder of ours): it trusts each ".." it goes back up by to
// be the folder it came from, which it checks (ESTALE otherwise). A folder another file system is mounted at, or
// on the way to, stops it (EBUSY). Holds two descriptors of its own at most and, for each level of its way
// down, the names of the folders still to remove there. What was removed before a failure stays removed.
void removeTakenOverTree(int parentFd, const std::string& name, const Path& path);

// As restrictToOwner, except for the regular files that would lose bits and that `renew` picks: they
// keep their bits, to lose them with their renewal (renewFile gives a private file; the file's other
// names keep the old one), and are returned, with every picked file whose renewal was cut short
// ("<file>.renew" beside it, the file private already). What renewFiles leaves undone, killed or
// failed, is found again by the next walk.
Restriction restrictToOwnerButRenewals(const Path& path, const std::function<bool(const Path&)>& renew);

// Whether the regular file `file` is still to be renewed: it has group or other bits, or a renewal of it
// was cut short ("<file>.renew" is there). False for what is missing or no regular file; raises nothing.
bool isRenewalPending(const Path& file);

// Renews (renewFile) each of `files` that isRenewalPending; the others are left alone. For the
// files restrictToOwnerButRenewals returned, once every folder of the tree is closed to others; the
// caller makes sure no one writes them meanwhile (what is written to the old file after its copy is not
// in the new one). What was renewed before a failure stays renewed; errors as renewFile's.
void renewFiles(const std::vector<Path>& files);

// restrictToOwnerButRenewals, then renewFiles of what it returned: for locks and caches that others may
// have opened while they could, so that what they hold is the old file alone. Returns the entries that
// kept their bits for having another name.
std::vector<Path> restrictToOwner(const Path& path, const std::function<bool(const Path&)>& renew);

// One line for a log about what a restriction of `tree` left as it was for having another name: a count
// and the first names, escaped (a user chose them). "" when `linked` is empty.
std::string linkedLeftNote(const Path& tree, const std::vector<Path>& linked);

// Gives the name of the regular file `path` a new file with the same content (holes stay holes)
// and the owner's bits of the old one, written beside it as "<path>.renew" and renamed over it. A
// descriptor opened before keeps the old file: it neither sees nor locks what the name leads to
// after. A missing path or one that is not a regular file is left alone. Only for a folder that
// no one else can write into. Raises by errno; the name is unchanged after a failure.
void renewFile(const Path& path);

// Creates every missing directory of base joined with `relative` (`mode`
// less the umask; an empty `relative` means the base itself) and returns that
// path. The base must be absolute (InvalidArgument) and is itself never
// created: when it is missing the first mkdir raises FileNotExist. A non-directory
// on the way raises Exception "path[...] exists but not directory". A
// directory created concurrently by someone else is accepted. Existing
// directories keep their mode.
Path mkdirRecursive(const Path& base, const Path& relative, mode_t mode = 0755);

// Creates the parent directories of `file` below `base` (as mkdirRecursive) and
// returns base joined with file. A relative base or an empty file raises InvalidArgument.
Path prepareDir(const Path& base, const Path& file, mode_t mode = 0755);

}  // namespace tolvkit
