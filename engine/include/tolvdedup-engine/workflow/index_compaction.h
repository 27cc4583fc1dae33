// Compaction of the deduplication indexes for an unlink: the sample index and the hot
// files of {root}/@data are streamed into the unlink work area without the records
// that point into unused buckets or extents. The live files are only read.
//
// A record is dropped when its bucket is in `buckets` or, for files whose records
// carry extent indexes, when its (bucket address, extent index) is in `extents`.
// Files without extent indexes are compacted at bucket level: a record is dropped when
// its bucket is in `buckets` or holds any extent of `extents`.
#pragma once

#include <cstdint>
#include <list>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/hot_info.h>

namespace DedupEngine {

class BucketSet;
class ExtentSet;

// Writes the compacted {root}/@data/@data_unlink/sample.index (replacing one left
// there) and the compacted hot files its hot-info list names. The new index keeps the
// sample rate, the hot-info list and the extent-index flag; its record offset is the
// number of kept records among those that stood before the old record offset.
void compactSampledRecord(const tolvkit::Path& root, const BucketSet& buckets, const ExtentSet& extents);

// compactHotFile for every listed hot file: flag bit 0 the index file, bit 1 the
// candidate file.
void compactHotIndex(const tolvkit::Path& root, const BucketSet& buckets, const ExtentSet& extents,
                     const std::list<HotInfo>& hotInfos);

// Compacts {root}/@data/Hot/<hotID>.idx (or .cand) into the work area's Hot folder,
// creating that folder (one level, mode 0755) when missing; errno-mapped "failed to
// mkdir [%s]" otherwise. The output is always the current format: records of the old
// format come out with extent index 0 and their popularity kept.
void compactHotFile(const tolvkit::Path& root, uint16_t hotID, bool candidate, const BucketSet& buckets,
                    const ExtentSet& extents);

}  // namespace DedupEngine
