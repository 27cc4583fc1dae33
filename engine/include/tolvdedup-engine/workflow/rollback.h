// Bringing a repository back to ready before a worker takes it over: whatever a dead process
// left half done (a write, its clean-up, a check, an unlink, an upgrade) is undone or finished.
#pragma once

#include <cstdint>

#include <tolvkit/path/path.h>

namespace DedupEngine {

struct RepoConfig;

// Acts on the state found at `root`: ready and read-only are left alone (debug line only);
// write is rolled back; write-flush is rolled forward (the recorded moves replayed, then the
// write area cleared), or rolled back when no move record survived; write-clear, check and the
// file-index unlink states are cleaned up and end ready; upgrade states resume the upgrade;
// unlink states run "workflow -D -r <root> -R", polled every 3 s, and raise its failure (the
// program owns the state then). Values without a named state are left alone. Safe to repeat
// after a failure: every branch tolerates work that is already done. Empty root:
// InvalidArgument "bad parameter: [0]". A damaged committed file map stops the roll forward
// with DataCorrupt before any move.
void checkAndRollback(const tolvkit::Path& root);

// Cuts every stream's bucket metadata back to its committed id (formats with group indexes
// only), then clearDataWrite.
void writeRollback(const tolvkit::Path& root);

// The same for one stream and `commitId` of the repository at `root` (configured as
// `config`), the write area left alone: the slots the stream filled past its commit point in
// a group of the repository's pool are freed (rollbackBucketMeta, whose errors pass).
// Nothing is done for formats without group indexes.
void rollbackStreamBuckets(const tolvkit::Path& root, const RepoConfig& config, uint8_t stream, uint64_t commitId);

// write-clear, removal of the write area, ready.
void clearDataWrite(const tolvkit::Path& root);

}  // namespace DedupEngine
