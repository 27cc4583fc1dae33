// Directory trees and directory chains.
//
// The tree operations (rmdir_, cpdir_, chmod_recursively, restrictToOwner) raise
// std::filesystem::filesystem_error; mkdirRecursive and prepareDir raise the
// exception classes of tolvkit/exception. What was done before a failure stays.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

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
// skipped. A directory whose new bits deny its owner reading or
// searching cannot be listed afterwards and fails the walk. Where the system cannot
// change an entry's bits without following it, folders, regular files and FIFOs
// are changed through a descriptor of their own; any other entry then fails the walk.
void chmod_recursively(const Path& path, std::filesystem::perms permissions);

// Takes every group and other permission bit from `path` and everything below
// it, walked as chmod_recursively walks (links skipped, never followed); the
// owner's bits stay and an entry already private is not touched. For trees of
// private data that an older release made readable by everyone.
void restrictToOwner(const Path& path);

// As restrictToOwner; then each regular file that lost bits and that `renew` picks is given to a
// new file by renewFile, once every folder of the tree is closed to others. For locks and caches
// that others may have opened while they could: what they hold is then the old file alone. What
// was renewed before a failure stays renewed; renewal errors are the exception classes of
// tolvkit/exception.
void restrictToOwner(const Path& path, const std::function<bool(const Path&)>& renew);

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
