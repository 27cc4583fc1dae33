/*
 * Turns the packed bucket and extent values of a compact list into sets, one pass per list; both
 * passes also mark the group of 1024 buckets an entry belongs to.
 */
#include <tolvdedup-engine/workflow/compact_list_sets.h>

#include <tolvdedup-engine/repository/compact_list.h>
#include <tolvdedup-engine/util/chunk_address.h>

namespace DedupEngine {

namespace {
constexpr uint64_t GROUP_INDEX_MASK = 0x3FFFFFFFULL;
}  // namespace

CompactListSets getBucketExtentGroupSetFromCompactListContent(CompactListContent& content) {
  CompactListSets sets;
  BucketListIterator& buckets = *content.bucketList;
  for (buckets.resetToBegin(); !buckets.isEnd(); buckets.advance()) {
    const uint64_t value = buckets.value();
    const auto pool = static_cast<uint8_t>(value >> 40);
    const uint64_t bucketID = value & BUCKET_ID_MASK;
    sets.buckets[pool].set(bucketID, true);
    sets.groups[pool].set(bucketID >> 10, true);
  }
  ExtentListIterator& extents = *content.extentList;
  for (extents.resetToBegin(); !extents.isEnd(); extents.advance()) {
    const uint64_t value = extents.value();
    sets.extents.set(value >> 16, static_cast<uint16_t>(value & 0xFFFF), true);
    // Bits 16 to 55 hold the bucket ID, so a shift by 26 drops the extent index and divides the ID
    // by 1024: bucket 2050 lands in group 2, as in the first loop.
    sets.groups[static_cast<uint8_t>(value >> 56)].set((value >> 26) & GROUP_INDEX_MASK, true);
  }
  return sets;
}

}  // namespace DedupEngine
