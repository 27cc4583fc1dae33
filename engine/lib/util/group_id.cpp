/*
 * Packs a pool number and the first bucket of a group into one integer and derives the group's
 * relative path from it.
 */
#include <tolvdedup-engine/util/group_id.h>

#include <tolvdedup-engine/util/chunk_address.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/layer_path.h>

namespace DedupEngine {

GroupID::GroupID(uint8_t pool, uint64_t bucketId) {
  if (bucketId > ChunkAddress::MAX_BUCKET_ID) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "Invalid bucket id[%lld]", static_cast<long long>(bucketId));
  }
  // Clearing the low bits gives all buckets of a group the same value.
  value_ = uint64_t{pool} << 40 | (bucketId & ~uint64_t{BUCKETS_PER_GROUP - 1});
}

tolvkit::Path GroupID::getRelPath() const {
  if (!isSet()) TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "GroupID not initilized");
  return getPoolIDLayerPath(getPoolID(), getFirstBucketID());
}

}  // namespace DedupEngine
