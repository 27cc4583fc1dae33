// Bringing a repository into being at a root: the whole @data tree in state ready.
//
// Neither operation takes a lock, not even the repository lock: creation must not
// run concurrently with any other use of the root (callers serialise the test with
// isRepository and the creation themselves). A failure after @data was made removes
// @data again with everything in it and rethrows the first exception.
#pragma once

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/repo_state.h>

namespace DedupEngine {

// True exactly when both @data/repo_state and @data/file_map.db exist.
bool isRepository(const tolvkit::Path& root);

// Wipes any @data there, then makes @data (one level; errno-mapped "failed to create
// directory[..]"), the state and lock files, the basic tree with "encrypt" when the
// encryption selector is set, the empty file map, the empty sample index, repo_info
// with 256 zero commit ids and no key, repo_size and the trash bin.
void createRepository(const tolvkit::Path& root, CompressAlgorithm compress, EncryptAlgorithm encrypt);

// The service-side form: @data must not exist yet; the basic tree (with "encrypt" when
// the encryption selector is set), the empty sample index and the trash bin. No
// repo_state, repo_info, repo_size or file map. `compress` is not used.
void KorviServerCreateRepository(const tolvkit::Path& root, CompressAlgorithm compress, EncryptAlgorithm encrypt);

}  // namespace DedupEngine
