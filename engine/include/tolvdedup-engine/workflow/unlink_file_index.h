// Unlink of file indexes (composition records) with the compaction of the sample and
// hot indexes, in two phases over the unlink work area {root}/@data/@data_unlink:
//
//   Phase 1, unlinkFileIndex: builds the work area from scratch (rewritten extent
//   reference tables in its Pool, the group list, the compacted sample index and hot
//   files, the compaction list). No live file of {root}/@data changes; on failure the
//   work area is simply discarded by the next run or the rollback.
//   Phase 2 starts with unlinkFileIndexFlushPreparation, which renames the prepared
//   files into {root}/@data; a run interrupted there is completed by running it again
//   with tolerateMissing set.
//
// Group list "ext_ref_group.list": a GroupListN64Header ("ERgd") list of 8-byte group
// ids (pool << 40 | first bucket id), ascending; readers clear the low 10 bits.
#pragma once

#include <cstdint>
#include <functional>
#include <list>

#include <tolvkit/path/path.h>

#include <tolvdedup-engine/repository/comp_address.h>
#include <tolvdedup-engine/repository/hot_info.h>

namespace DedupEngine {

class BucketSet;
class ExtentSet;
struct CompositionListRecordConstructParameters;

inline constexpr char EXTENT_REF_GROUP_ID_FNAME[] = "ext_ref_group.list";
inline constexpr char SAMPLE_INDEX_FNAME[] = "sample.index";
inline constexpr char COMPACT_LIST_NAME[] = "compact_list";
// Scratch lists of phase 1; each gets "." and 32 random hex digits appended.
inline constexpr char TEMP_UNSUED_BUCKET_FNAME[] = "unused_bucket.tmp";
inline constexpr char TEMP_UNSUED_EXTENT_FNAME[] = "unused_extent.tmp";
inline constexpr char TEMP_UNSUED_COMPOSITION_FNAME[] = "unused_composition.tmp";

tolvkit::Path getExtentGroupIdListUnlinkPath(const tolvkit::Path& root);  // work area/ext_ref_group.list
tolvkit::Path getCompactListUnlinkPath(const tolvkit::Path& root);        // work area/compact_list
tolvkit::Path getSampleIndexPath(const tolvkit::Path& root);              // @data/sample.index
tolvkit::Path getSampleIndexUnlinkPath(const tolvkit::Path& root);        // work area/sample.index

// Called in phase 1 with the unused buckets and extents and the deleted records; a
// throw ends phase 1 before any list is written.
using DeletingSetCheckFunction =
    std::function<void(const BucketSet& buckets, const ExtentSet& extents, const std::list<CompAddress>& deleted)>;

// Phase 1: disposes of an earlier work area, creates a fresh one, subtracts the
// references of `records` (read as cloud-backed files when `remote`), works out the
// unused extents and buckets, calls `check` when given, writes the group list, the
// compacted indexes and the compaction list (recording `listValue`). Every failure
// propagates.
void unlinkFileIndex(const tolvkit::Path& root, const std::list<CompositionListRecordConstructParameters>& records,
                     uint64_t listValue, const DeletingSetCheckFunction& check, bool remote);

// Phase 2's renames: sample.index, the hot files its hot-info list names, and the
// reference tables of the group list (creating missing folders under @data/Pool).
// Returns the hot-info list of the new sample index. Without `tolerateMissing` a file
// missing from the work area raises FileNotExist. The group list and the compaction
// list stay in the work area.
std::list<HotInfo> unlinkFileIndexFlushPreparation(const tolvkit::Path& root, bool tolerateMissing);

// Moves the whole work area into the trash bin (missing work area tolerated, no older
// bin entries kept).
void cleanUnlinkIntermediateFileByRepo(const tolvkit::Path& root);

// Renames `source` over `destination`. With `tolerateMissing` a missing source (moved
// by an earlier run) is success; every other failure raises.
void renameBackData(const tolvkit::Path& source, const tolvkit::Path& destination, bool tolerateMissing);

}  // namespace DedupEngine
