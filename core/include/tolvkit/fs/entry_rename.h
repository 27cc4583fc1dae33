// Renames that never lose a name to another process between two calls: a move that refuses an
// occupied name, and an exchange of two entries in one step. Both act on the entries themselves,
// never on what a link points to; both folders must be on one file system. The system's calls
// differ: each platform layer implements these (core/lib/platform/linux/entry_rename.cpp).
#pragma once

namespace tolvkit::platform {

// Moves the entry `from` of the folder `fromDir` to `to` of `toDir` only when nothing holds `to`.
// 0, or an errno value (EEXIST when something holds `to`).
int renameNoReplace(int fromDir, const char* from, int toDir, const char* to);

// Swaps the entries `a` of `dirA` and `b` of `dirB`, of any kinds, in one step. 0, or an errno
// value (ENOENT when either is missing).
int exchangeEntries(int dirA, const char* a, int dirB, const char* b);

}  // namespace tolvkit::platform
