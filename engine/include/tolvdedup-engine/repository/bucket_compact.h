// Cutting unreferenced extents (32 consecutive chunks) out of a compressed bucket file.
//
// The rewritten bucket keeps its chunk count and every chunk index: each chunk of a
// removed extent stays in the size table as a Compacted entry of size 0 with no stored
// bytes, so readers address the remaining chunks as before.
#pragma once

#include <bitset>
#include <cstdint>

#include <tolvkit/path/path.h>

namespace DedupEngine {

// Rewrites bucket `bucketId` of `pool` from `sourcePoolDir` into `destinationPoolDir`
// without the extents whose bit is set (bit e: chunks 32e to 32e + 31). The new file is
// closed, synced and its directory entry synced before the source leaves its path; the
// source then goes into the trash bin of the repository whose Pool directory (committed,
// write or unlink area) `sourcePoolDir` is, or is removed when it is no such directory.
//
// Returns false, writing nothing, for a source whose parity check fails (logged as
// "Compact skipped: corrupted bucket, StreamID: [..], BucketID: [..], PoolPath: [..]").
// Raises DedupException "not compressed bucket is not allowed" for an uncompressed source,
// "reading decompacted chunk [i]" when a kept extent holds a chunk compacted before, and
// the errors of the bucket reader and writer (an existing destination is FileExist). After
// a failure the source stays and a partial destination may be left behind.
bool bucketRemoveExtent(const tolvkit::Path& sourcePoolDir, const tolvkit::Path& destinationPoolDir, uint8_t pool,
                        uint64_t bucketId, const std::bitset<256>& removedExtents);

// Whether a bucket holding `extentCount` removable extents and `size` stored bytes is worth
// rewriting: with t = extentCount x 131072 x 0.7 (truncated), size > t + 4 MiB or
// size / 2 > t.
bool checkCompactThreshold(uint8_t extentCount, uint64_t size);

}  // namespace DedupEngine
