// Lookups through read views run while other threads add, rebuild and vote. Each key i
// only ever lies in bucket (1, i), so any record a lookup finds must name that bucket.
// These tests also run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/hot_manager.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvkit/testing/temp_dir.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <thread>
#include <vector>

#include <tolvdedup-engine/testing/index_test_util.h>

using DedupEngine::ChunkAddress;
using DedupEngine::HotInfo;
using DedupEngine::HotManager;
using DedupEngine::HotRecord;
using DedupEngine::SampleCandidate;
using DedupEngine::SampleIndex;
using DedupEngine::SampleIndexWrite;
using DedupEngine::SampleRecord;
using DedupEngine::testing::sampleOf;
using DedupEngine::testing::uniqueKey;

namespace {

// Two reader threads and a voter run against an index while the main thread adds samples in
// batches and forces rebuilds. Since the address follows from the key number, lookUntil can judge
// an answer without knowing what has been added so far. A shared stop flag ends the threads after
// the last batch, and they are joined before the error count is checked and the index is flushed.
ChunkAddress addressOf(uint64_t i) { return ChunkAddress(1, i, 0); }

// Looks keys up in batches until `stop`; returns the number of wrong answers.
template <class View, class GetView>
uint64_t lookUntil(const std::atomic<bool>& stop, uint64_t keyCount, GetView getView) {
  // Counted locally; the caller adds the total to the shared atomic once, at the end.
  uint64_t wrong = 0;
  for (uint64_t round = 0; !stop.load(); ++round) {
    // A fresh view in every round lets later lookups meet the results of rebuilds.
    const View view = getView();
    const auto batch = view.batch();
    for (uint64_t k = 0; k < 64; ++k) {
      // Steps of 7 spread a batch over the keys: round 0 looks up 0, 7, 14 up to 441, and round 1
      // starts at 64. The modulo keeps i below keyCount.
      const uint64_t i = (round * 64 + k * 7) % keyCount;
      const auto [found, addrID] = batch.find(uniqueKey(i).data());
      // A miss is not an error, as the key may not have been added yet or may have been replaced.
      if (found && addrID != addressOf(i).getAddrID()) ++wrong;
    }
  }
  return wrong;
}

TEST(IndexConcurrency, SampleIndexLookupsRaceWithAdditionsRebuildsAndVotes) {
  tolvkit::testing::TempDir tmp;
  SampleIndex::create(tmp.path());
  SampleIndex index(tmp.path(), 2048);  // limit 2032: the additions below replace in rounds
  SampleIndexWrite writer(&index);
  constexpr uint64_t kKeys = 6000;

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      wrong += lookUntil<DedupEngine::SampleIndexRead>(stop, kKeys, [&] { return index.getSampleIndexRead(); });
    });
  }
  // Many votes name keys that are absent at that moment; the result is ignored because only the
  // race matters.
  std::thread voter([&] {
    for (uint64_t n = 0; !stop.load(); ++n)
      index.addPopular(uniqueKey(n % kKeys).data(), addressOf(n % kKeys).getAddrID());
  });

  for (uint64_t first = 0; first < kKeys; first += 100) {
    std::list<SampleCandidate> batch;
    for (uint64_t i = first; i < first + 100 && i < kKeys; ++i) batch.emplace_back(uniqueKey(i), addressOf(i), 1);
    // The sample rate is read again for each batch, because it rises while the additions go on.
    writer.addSample(index.getSampleRate(), batch);
    // Forces a rebuild at 0, 1000 and so on to 5000, six in all, besides those the additions
    // cause.
    if (first % 1000 == 0) index.rehash(index.hashFunc());
  }
  stop = true;
  for (auto& t : readers) t.join();
  voter.join();
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(index.getSampleRate(), 16u) << "the additions went through phases";
  std::filesystem::create_directory(tmp.file("out"));
  index.flush({}, tmp.file("out"));
}

TEST(IndexConcurrency, HotIndexLookupsRaceWithLoadingAdditionsRebuildsAndVotes) {
  tolvkit::testing::TempDir tmp;
  const std::string hotDir = tmp.file("Hot");
  std::filesystem::create_directory(hotDir);
  constexpr uint64_t kCommitted = 1000;
  constexpr uint64_t kKeys = 20000;
  {
    DedupEngine::HotDataWrite writer(DedupEngine::getHotIndexPath(hotDir, 1));
    // Keys 0 to 999 form the committed index file; the enclosing scope closes the writer before
    // the manager starts.
    for (uint64_t i = 0; i < kCommitted; ++i) {
      const HotRecord r(sampleOf(uniqueKey(i), addressOf(i), 1, 3));
      writer.write(reinterpret_cast<const char*>(r.data()), HotRecord::SIZE);
    }
    writer.flush(true);
  }
  HotManager manager(DedupEngine::HOT_MIN_REC_NUM, hotDir, {HotInfo{1, 1, 1}});

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> wrong{0};
  std::vector<std::thread> readers;
  // The readers race to load the index on first use.
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      wrong += lookUntil<DedupEngine::HotIndexRead>(stop, kKeys, [&] { return manager.loadHotIndexRead(1); });
    });
  }
  // getHotIndex throws while no index is loaded, and an exception leaving the voter thread would
  // end the program. This call guarantees a loaded index first, whichever thread wins the race.
  manager.loadHotIndexRead(1);
  std::thread voter([&] {
    for (uint64_t n = 0; !stop.load(); ++n) {
      manager.getHotIndex(1)->addPopular(uniqueKey(n % kKeys).data(), addressOf(n % kKeys).getAddrID());
    }
  });

  for (uint64_t first = kCommitted; first < kKeys; first += 500) {
    std::list<SampleRecord> samples;
    for (uint64_t i = first; i < first + 500; ++i) samples.push_back(sampleOf(uniqueKey(i), addressOf(i), 1, 5));
    // With the index loaded, the samples go straight into it instead of the candidate buffer.
    manager.add(samples);
    // True for 5000, 10000 and 15000, so three rebuilds are forced.
    if (first % 5000 == 0) manager.getHotIndex(1)->rehash(manager.getHotIndex(1)->hashFunc());
  }
  stop = true;
  // The flush below must wait for these threads, since it fails when a content is busy.
  for (auto& t : readers) t.join();
  voter.join();
  EXPECT_EQ(wrong.load(), 0u);
  // 1,000 committed and 19,000 added records; the store is far from full, so none may be missing.
  EXPECT_EQ(manager.getHotIndex(1)->data()->recordCount(), kKeys);
  std::filesystem::create_directory(tmp.file("out"));
  const auto [infos, temp] = manager.flush(tmp.file("out"));
  EXPECT_EQ(temp.idxIDs(), (std::list<uint16_t>{1}));
}

}  // namespace
