// The index updater of the format upgrade: rewrites a repository's sample index and hot
// indexes so that every record carries the extent index (chunk index / 32) of its
// chunk. Records of the older formats name only a chunk's bucket; the chunk is found
// again among the sampled fingerprints of the bucket's referenced extents.
//
// Both functions only read the repository and write complete new files into the given
// directory (the upgrade moves them into place). A record whose key is not among its
// bucket's sampled fingerprints stops the update (DedupException naming stream and
// bucket); a partly written output file stays behind.
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <tolvkit/path/path.h>

namespace DedupEngine {

// Index key (the first 10 fingerprint bytes) -> chunk index within the bucket.
using BucketKeyMap = std::map<std::string, uint16_t>;

// Writes outDir/"sample.index": the records of the repository's sample index in their
// order, with popularity 0 and the extent index, under the old sample rate, record
// offset and hot-information list, with the extent-index flag set.
void updateSampleIndex(const tolvkit::Path& repoTarget, const tolvkit::Path& outDir);

// Writes one current-format file into outHotDir (which must exist) for every hot index
// and candidate file that the sample index lists, records in their old order with
// popularity kept and the extent index filled; a listed file without records comes out
// empty. DedupException "Hot index update error: insert record fail in streamID:[%lu],
// bucketID:[%lu]", "update record number not match[%zu]".
void updateHotIndex(const tolvkit::Path& repoTarget, const tolvkit::Path& outHotDir);

// The key map of one bucket: for each sampled chunk index in a referenced extent, the
// key of its fingerprint in `fingerprints` (the referenced extents' fingerprints in
// extent order, `fingerprintCount` of them); a later chunk with the same key wins.
// Sampled chunks of unreferenced extents have no fingerprint there and are left out.
// DedupException "Invalid bucket meta" for a position past the fingerprints;
// std::out_of_range for a chunk index of 8192 or more.
BucketKeyMap hashIndexMapping(const std::vector<uint16_t>& sampledIndexes, const std::bitset<256>& extents,
                              const char* fingerprints, uint16_t fingerprintCount);

}  // namespace DedupEngine
