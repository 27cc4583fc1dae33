/*
 * Picks the bucket that most of a run of chunks points to. collectCandidates looks up raw chunks
 * by fingerprint and counts hits per address ID, and popularSelect takes the ID with the highest
 * count, merging close neighbours while there is a tie.
 */
#include <tolvdedup-engine/module/popular_select.h>

#include <limits>
#include <optional>
#include <vector>

#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {

namespace {

struct Group {
  uint64_t addrID;
  uint16_t first;
  uint64_t count;
};

// The group whose count is strictly above every other one, or null.
const Group* uniqueLeader(const std::vector<Group>& groups) {
  const Group* leader = nullptr;
  bool tie = false;
  for (const Group& g : groups) {
    // A higher count also clears an earlier tie: counts 2, 2, 3 give the third group.
    if (leader == nullptr || g.count > leader->count) {
      leader = &g;
      tie = false;
    } else if (g.count == leader->count) {
      tie = true;
    }
  }
  return tie ? nullptr : leader;
}

}  // namespace

std::map<uint64_t, CandPos> collectCandidates(const IndexRead<SampleData>& samples, const IndexRead<HotData>& hot,
                                              std::list<ChunkInfo>::const_iterator first, size_t count) {
  std::vector<std::optional<uint64_t>> bucketOf(count);
  std::vector<size_t> misses;
  {
    const auto batch = samples.batch();
    auto it = first;
    for (size_t p = 0; p < count; ++p, ++it) {
      if (it->type != ChunkType::Raw) continue;
      const auto [found, addrID] = batch.find(it->fingerprint.data());
      if (found) {
        bucketOf[p] = addrID;
      } else {
        misses.push_back(p);
      }
    }
  }
  // Only chunks that the sample index lacks are looked up here, so a sample hit wins. The first
  // batch has already gone out of scope.
  if (!misses.empty()) {
    const auto batch = hot.batch();
    auto it = first;
    size_t at = 0;
    for (size_t p : misses) {
      // Misses are in rising order, so the iterator only moves forward: for 2 and 5 it advances by
      // 2, then 3.
      std::advance(it, p - at);
      at = p;
      const auto [found, addrID] = batch.find(it->fingerprint.data());
      if (found) bucketOf[p] = addrID;
    }
  }
  std::map<uint64_t, CandPos> candidates;
  for (size_t p = 0; p < count; ++p) {
    if (!bucketOf[p]) continue;
    // The walk is in chunk order, so first stays the earliest position; it must fit in 16 bits.
    const auto [entry, added] = candidates.try_emplace(*bucketOf[p], CandPos{static_cast<uint16_t>(p), 1});
    if (!added) ++entry->second.count;
  }
  return candidates;
}

std::pair<uint64_t, uint16_t> popularSelect(const std::map<uint64_t, CandPos>& candidates) {
  if (candidates.empty()) TOLV_THROW(tolvkit::exception::InvalidArgument, "no candidate");
  std::vector<Group> groups;
  groups.reserve(candidates.size());
  for (const auto& [addrID, pos] : candidates) groups.push_back({addrID, pos.first, pos.count});

  // IDs 10, 11 and 20 with counts 2, 1 and 2 tie; the smallest gap is 1, so 11 joins 10, which
  // then leads with 3.
  while (true) {
    if (const Group* leader = uniqueLeader(groups)) return {leader->addrID, leader->first};
    // A tie among several groups: there are at least two, in increasing addrID.
    uint64_t gap = std::numeric_limits<uint64_t>::max();
    for (size_t i = 1; i < groups.size(); ++i) gap = std::min(gap, groups[i].addrID - groups[i - 1].addrID);
    std::vector<Group> merged;
    for (const Group& g : groups) {
      // The merged group keeps its lower ID, so with IDs 10, 11 and 12 only the first two join in
      // this round.
      if (!merged.empty() && g.addrID - merged.back().addrID == gap) {
        merged.back().count += g.count;
      } else {
        merged.push_back(g);
      }
    }
    // Some pair lies exactly gap apart, so each round shortens the list, and a single group always
    // leads.
    if (merged.size() == groups.size())
      TOLV_THROW(tolvkit::exception::DedupEngine::DedupException, "popular select logic error");
    groups = std::move(merged);
  }
}

}  // namespace DedupEngine
