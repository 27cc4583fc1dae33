// Agent-side compaction of the local repository: the file-map rows of backed-up files
// that the service no longer holds are unlinked, with their composition records,
// references, fingerprint sub-files and composition folders.
//
// The job moves the repository from write through unlink-file-index (512) and
// unlink-file-index-flush-clean-local (1024) back to write; an error leaves the state
// reached, and the start-up rollback redoes the clean-up of state 1024 with redo set.
// Files that leave the repository go through its trash bin.
#pragma once

#include <list>
#include <set>

#include <tolvkit/path/path.h>

namespace tolvkit {
class AuthInfo;
}

namespace DedupEngine {

class CompositionListIterator;
class FileMapRead;
struct CompositionListRecordConstructParameters;

// Composition folders ordered by their path bytes.
struct PathBytesLess {
  bool operator()(const tolvkit::Path& a, const tolvkit::Path& b) const { return a.posix_str() < b.posix_str(); }
};
using PathSet = std::set<tolvkit::Path, PathBytesLess>;

// Asks the service which file-map paths still exist (batches of at most 1024) and
// unlinks the rest. Nothing is unlinked, and the state stays, when every path exists.
// Errors propagate unchanged.
void doUnlinkFileIndexJobLocal(const tolvkit::Path& target, const tolvkit::AuthInfo& auth);

// unlinkFileIndex of `records` with the deleting-set check: every composition record
// that a file-map row names and that is not being unlinked must not point into the
// buckets and extents about to be deleted.
void unlinkFileIndexLocal(const tolvkit::Path& target,
                          const std::list<CompositionListRecordConstructParameters>& records, FileMapRead& fileMap);

// Phase 2 of the unlink: the prepared files move in, the unlinked rows leave the file
// map, and unused fingerprint sub-files and composition folders go to the trash bin,
// which is then cleared. `redo` tolerates what an interrupted run already did.
void unlinkFileIndexFlushCleanLocal(const tolvkit::Path& target, bool redo);

// The composition folders of the listed records that no file-map row uses any more.
// The iterator is rewound first.
PathSet collectUnusedCompositionDirectoriesLocalCache(const tolvkit::Path& target, CompositionListIterator& records);

}  // namespace DedupEngine
