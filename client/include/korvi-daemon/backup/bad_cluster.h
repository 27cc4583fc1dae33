// Bad-cluster runs of a volume: the cut of a run list to one range, and the context that would
// read a volume's list. This daemon reads no list, so the context stays empty and reports no bad
// cluster anywhere. Plain values without locks; nothing throws of its own.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

// (start, length), both in one unit the caller chooses (clusters or bytes).
using ClusterRun = std::pair<uint64_t, uint64_t>;

// The parts of `runs` inside [start, start + length), in the runs' order, one DEBUG line each.
// Runs or a range of length 0 give nothing.
std::list<ClusterRun> getBadClusterInInterval(const std::list<ClusterRun>& runs, uint64_t start, uint64_t length);

class BadClusterContext {
 public:
  // Reads nothing: returns 0 and the list stays empty.
  int initialize(const std::string& volume);
  // No bad cluster in any interval: always empty.
  std::list<ClusterRun> isIntervalIncludeBadCluster(uint64_t offset, uint64_t length) const;
  std::list<ClusterRun> getBadCluster() const { return badClusters_; }

 private:
  std::string volume_;
  std::list<ClusterRun> badClusters_;
};
