#include <korvi-daemon/backup/bad_cluster.h>

#include <algorithm>

#include <korvi-daemon/backup/backup_log.h>

std::list<ClusterRun> getBadClusterInInterval(const std::list<ClusterRun>& runs, uint64_t start, uint64_t length) {
  std::list<ClusterRun> inside;
  if (length == 0) return inside;
  const uint64_t rangeEnd = start + length - 1;
  for (const auto& [runStart, runLength] : runs) {
    // An empty run has no last cluster; its end would wrap below its start.
    if (runLength == 0) continue;
    const uint64_t runEnd = runStart + runLength - 1;
    if (runStart > rangeEnd || runEnd < start) continue;
    const uint64_t overlapStart = std::max(start, runStart);
    const uint64_t overlapLength = std::min(rangeEnd, runEnd) - overlapStart + 1;
    BACKUP_LOG_DEBUG(backup_log::kDefaultComponent, "isIntervalIncludeBadCluster: start: %llu, length: %llu\n",
                     static_cast<unsigned long long>(overlapStart), static_cast<unsigned long long>(overlapLength));
    inside.emplace_back(overlapStart, overlapLength);
  }
  return inside;
}

int BadClusterContext::initialize(const std::string&) { return 0; }

std::list<ClusterRun> BadClusterContext::isIntervalIncludeBadCluster(uint64_t, uint64_t) const { return {}; }
