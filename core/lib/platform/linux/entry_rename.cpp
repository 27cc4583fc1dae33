// The Linux renames of entry_rename.h: renameat2 with its no-replace and exchange flags.
#include <tolvkit/fs/entry_rename.h>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace tolvkit::platform {

int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  return ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int exchangeEntries(int dirA, const char* a, int dirB, const char* b) {
  return ::renameat2(dirA, a, dirB, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

}  // namespace tolvkit::platform
