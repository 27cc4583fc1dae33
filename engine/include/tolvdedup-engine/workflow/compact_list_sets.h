// The sets a compaction list stands for: its unused buckets, its unused extents, and
// the reference-table groups of both.
#pragma once

#include <tolvdedup-engine/util/stream_set.h>

namespace DedupEngine {

struct CompactListContent;

struct CompactListSets {
  BucketSet buckets;
  ExtentSet extents;
  GroupSet groups;
};

// Rewinds the bucket and extent iterators of `content` and reads both to the end (so
// their record CRCs are checked). Bucket records are pool << 40 | bucket id, extent
// records pool << 56 | bucket id << 16 | extent index.
CompactListSets getBucketExtentGroupSetFromCompactListContent(CompactListContent& content);

}  // namespace DedupEngine
