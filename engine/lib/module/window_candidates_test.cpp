// The window lookups of the deduplicating stage against the shared sample and hot indexes,
// also while other threads add samples and pushed-out records. Runs under ThreadSanitizer.
#include <tolvdedup-engine/module/popular_select.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/hot_manager.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/sample_index.h>

#include <tolvdedup-engine/testing/index_test_util.h>

namespace DedupEngine {
namespace {

constexpr uint64_t kKeysPerBucket = 64;

// Key i always lies in bucket i / 64 of pool 1.
ChunkAddress keyAddress(uint64_t i) { return ChunkAddress(1, i / kKeysPerBucket, static_cast<uint16_t>(i % 64)); }

// Raw records whose fingerprints begin with the keys first..first+count-1 (lookups need
// no chunk bytes).
std::list<ChunkInfo> keyedWindow(uint64_t first, size_t count) {
  std::list<ChunkInfo> window;
  for (uint64_t i = first; i < first + count; ++i) {
    ChunkInfo& c = window.emplace_back(i * CHUNK_SIZE, nullptr, CHUNK_SIZE);
    const SampleKey key = testing::uniqueKey(i);
    std::copy(key.begin(), key.end(), c.fingerprint.begin());
  }
  return window;
}

class WindowCandidates : public ::testing::Test {
 protected:
  static bool createIndexes(const tolvkit::testing::TempDir& dir) {
    SampleIndex::create(dir.path());
    return std::filesystem::create_directory(dir.file("Hot"));
  }

  tolvkit::testing::TempDir tmp_;
  bool created_ = createIndexes(tmp_);
  SampleIndex samples_{tmp_.path(), 8192};
  HotManager hot_{HOT_MIN_REC_NUM, tmp_.file("Hot"), {HotInfo{1, 1, 0}}};
};

TEST_F(WindowCandidates, SamplesFirstThenTheHotIndexByFirstPosition) {
  // Keys 0-9 sampled in bucket 0; keys 64-69 only in the hot index (bucket 1); key 70
  // in both, where the sample wins with a different bucket.
  for (uint64_t i = 0; i < 10; ++i) samples_.add(testing::uniqueKey(i).data(), keyAddress(i), 1);
  samples_.add(testing::uniqueKey(70).data(), ChunkAddress(1, 9, 0), 1);
  std::list<SampleRecord> pushed;
  for (uint64_t i = 64; i <= 70; ++i) pushed.push_back(testing::sampleOf(testing::uniqueKey(i), keyAddress(i), 1, 2));
  hot_.loadHotIndexRead(1);
  hot_.add(pushed);

  std::list<ChunkInfo> window = keyedWindow(0, 80);
  std::next(window.begin(), 3)->setZeroType();  // not looked up, still counted
  const auto candidates =
      collectCandidates(samples_.getSampleIndexRead(), hot_.loadHotIndexRead(1), window.begin(), window.size());
  ASSERT_EQ(candidates.size(), 3u);
  const uint64_t pool = uint64_t{1} << 40;
  EXPECT_EQ(candidates.at(pool | 0).first, 0);
  EXPECT_EQ(candidates.at(pool | 0).count, 9);
  EXPECT_EQ(candidates.at(pool | 1).first, 64);
  EXPECT_EQ(candidates.at(pool | 1).count, 6);
  EXPECT_EQ(candidates.at(pool | 9).first, 70);
  EXPECT_EQ(candidates.at(pool | 9).count, 1);
}

TEST_F(WindowCandidates, LookupsRaceWithSampleAdditionsAndPushedOutRecords) {
  constexpr uint64_t kKeys = 12000;
  constexpr size_t kWindow = 2048;
  hot_.loadHotIndexRead(1);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> wrong{0};
  std::atomic<uint64_t> seen{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      for (uint64_t round = 0; !stop.load(); ++round) {
        const uint64_t base = (round * 997 + r * 5000) % (kKeys - kWindow) / kKeysPerBucket * kKeysPerBucket;
        const std::list<ChunkInfo> window = keyedWindow(base, kWindow);
        const auto candidates =
            collectCandidates(samples_.getSampleIndexRead(), hot_.loadHotIndexRead(1), window.begin(), kWindow);
        for (const auto& [addrID, pos] : candidates) {
          // The first record that pointed at a bucket must hold one of its keys.
          if (keyAddress(base + pos.first).getAddrID() != addrID) ++wrong;
          seen += pos.count;
        }
      }
    });
  }

  // What a stream does once the service has a bucket: samples into the index, the
  // records they push out into the hot index.
  SampleIndexWrite writer(&samples_);
  for (uint64_t first = 0; first < kKeys; first += 200) {
    std::list<SampleCandidate> batch;
    for (uint64_t i = first; i < first + 200; ++i) batch.emplace_back(testing::uniqueKey(i), keyAddress(i), 1);
    std::list<SampleRecord> pushed = writer.addSample(samples_.getSampleRate(), batch);
    for (SampleRecord& record : pushed) record.setPopular(2);
    hot_.add(pushed);
  }
  while (seen.load() == 0) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0u);
}

}  // namespace
}  // namespace DedupEngine
