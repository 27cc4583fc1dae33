/*
 * Holds the pool's paths, a session id and one commit id per stream, and lets those ids stay or
 * grow but not fall. connectCheck only compares; both commit forms store new ids after their
 * checks have passed.
 */
#include <tolvdedup-engine/repository/pool_control.h>

#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

using tolvkit::exception::DedupEngine::DedupException;

PoolControl::PoolControl(const tolvkit::Path& root, uint64_t sessionId, const CommitIds& commitIds)
    : poolPath_(Repository::getPoolPath(root)),
      poolWritePath_(Repository::getPoolWritePath(root)),
      sessionId_(sessionId),
      commitIds_(commitIds) {}

void PoolControl::connectCheck(uint8_t stream, uint64_t serverCommit) const {
  // An equal or higher server id is accepted; only a local id ahead of the server's is refused.
  if (commitIds_[stream] > serverCommit) {
    TOLV_THROW(DedupException, "client larger than server, stream[%u], commit client[%llu], server[%llu]",
               unsigned{stream}, static_cast<unsigned long long>(commitIds_[stream]),
               static_cast<unsigned long long>(serverCommit));
  }
}

uint64_t PoolControl::commit(uint8_t stream, uint64_t commitId) {
  const uint64_t current = commitIds_[stream];
  if (current > commitId) {
    TOLV_THROW(DedupException, "Invalid commit ID[%llu][%llu], stream[%u]", static_cast<unsigned long long>(commitId),
               static_cast<unsigned long long>(current), unsigned{stream});
  }
  // An equal id passes too. With 5 stored, committing 9 stores 9 and returns 5.
  commitIds_[stream] = commitId;
  return current;
}

std::list<uint8_t> PoolControl::commit(const CommitIds& commitIds) {
  std::list<uint8_t> grown;
  for (unsigned stream = 0; stream < commitIds.size(); ++stream) {
    if (commitIds[stream] < commitIds_[stream]) TOLV_THROW(DedupException, "Invalid commit ID[%u]", stream);
    if (commitIds[stream] > commitIds_[stream]) grown.push_back(static_cast<uint8_t>(stream));
  }
  // Assigned only after the loop, so one lower id leaves all the stored ids as they were.
  commitIds_ = commitIds;
  return grown;
}

}  // namespace DedupEngine
