// Test helper: a chain of folders, one in the other, deeper than a path may name (PATH_MAX) and than the open-file
// limit: made, looked at and removed one folder at a time through descriptors, a few open at once. Each folder of the
// chain is named kChainFolder in the one above. Plain functions, any thread; they throw nothing, and the maker runs in
// a forked child (runAsUser) as well.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvkit::testing {

inline constexpr const char* kChainFolder = "d";

// Makes `depth` folders below the folder `top`, each with `mode` (set on it, the umask aside). Returns a descriptor of
// the deepest (the caller's to close), or -1 with errno set.
int makeFolderChain(const std::string& top, int depth, mode_t mode);

// The status of each folder of the chain below `top`, from the top down, as far as it goes.
std::vector<struct stat> folderChain(const std::string& top);

// Removes the chain below `top`, with the files, links and empty folders its folders hold besides. True when nothing
// of it is left.
bool removeFolderChain(const std::string& top);

}  // namespace tolvkit::testing
