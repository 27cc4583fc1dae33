#include <tolvdedup-engine/repository/composition_unlink.h>

#include <fcntl.h>

#include <mutex>

#include <tolvkit/exception/exception.h>

#include <tolvdedup-engine/repository/composition_execute.h>
#include <tolvdedup-engine/repository/composition_file.h>
#include <tolvdedup-engine/repository/composition_header.h>
#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/repository/extent_ref.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/redundancy.h>

#include "unlink_path.h"

namespace DedupEngine {

namespace dex = tolvkit::exception::DedupEngine;

namespace {

constexpr unsigned UNLINK_WORKERS = 8;

}  // namespace

std::pair<ExtentSet, std::set<GroupID>> unlinkByComposition(const tolvkit::Path& root,
                                                            const std::vector<CompAddress>& addresses, bool exclusive,
                                                            bool remote) {
  checkUnlinkPath(root);
  ExtentRefWriteBase refs(Repository::getPoolPath(root), Repository::getPoolUnlinkPath(root));
  std::mutex doneMutex;
  std::set<CompAddress> done;

  CompositionExecute executor(
      Repository::getCompPath(root), UNLINK_WORKERS, remote,
      [&](CompStore& store, const CompAddress& address) {
        {
          std::lock_guard<std::mutex> lock(doneMutex);
          if (!done.insert(address).second) {
            TOLV_THROW(dex::DedupException,
                       "same composition address been execute twice: streamID:[%lu], "
                       "sessionID:[%u], compOffset:[%lu]",
                       static_cast<unsigned long>(address.streamId), static_cast<unsigned>(address.sessionId),
                       static_cast<unsigned long>(address.offset));
          }
        }
        auto extents = std::make_unique<ExtentSet>();
        CompositionRead& reader = store.prepare(address);
        for (ChunkMapRead map = reader.readMap(); map.getLength() != 0; map = reader.readMap()) {
          if (!map.isZeroMap()) extents->set(map, true);
        }
        refs.subtractRefCount(std::move(extents));
      },
      nullptr);
  for (CompAddress address : addresses) executor.exec(std::move(address));
  executor.finish();
  return refs.flushBase(exclusive);
}

std::pair<ExtentSet, BucketSet> extractDeletedSets(const tolvkit::Path& pool, const ExtentSet& extents) {
  checkUnlinkPath(pool);
  // A missing table must not pass for "no references": that would delete live data.
  ExtentRefRead refs(pool, ExtentRefRead::MissingTable::Refuse);
  std::pair<ExtentSet, BucketSet> result;
  for (unsigned q = 0; q < StreamSet::POOLS; ++q) {
    const auto pool8 = static_cast<uint8_t>(q);
    const BitSet& members = extents[pool8];
    for (uint64_t p = members.front(); p != BitSet::END; p = members.next(p)) {
      const uint64_t bucketId = p >> 8;
      const uint64_t bucket = uint64_t{q} << 40 | bucketId;
      if (refs.hasBucket(bucket)) {
        result.first.set(bucket, static_cast<uint16_t>(p & 0xFF), true);
      } else {
        result.second[pool8].set(bucketId, true);
      }
    }
  }
  return result;
}

CompositionUnlink::CompositionUnlink(const tolvkit::Path& root, uint8_t stream, uint64_t session) {
  checkUnlinkPath(root);
  file_ = std::make_unique<CompositionFile>(root, stream, session, O_RDWR, 0);
  major_ = CompositionHeader(file_->getHeaderFd(), OpenAction::Erase).getMajor();
}

CompositionUnlink::~CompositionUnlink() = default;

void CompositionUnlink::erase(uint64_t headOffset) {
  const RecordHead head(major_, headOffset, *file_, O_RDWR);
  const uint64_t mapBytes = get_map_length(major_) * head.getCount();
  const uint64_t trailer = head.hasRedundancy() ? Redundancy::getSize(mapBytes, COMPOSITION_REDUNDANCY_BLOCK) : 0;
  file_->punchHole(headOffset + RecordHead::SIZE, mapBytes + head.getAttrLen() + trailer);
}

}  // namespace DedupEngine
