// Shared by the index updater and format upgrade tests: a repository whose sample
// index and hot indexes are in the old format (records name only their bucket), over
// two committed buckets of pool 1, as the golden script testdata/bucket_meta_golden.py
// lays them out.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <tolvdedup-engine/repository/bucket_index.h>
#include <tolvdedup-engine/repository/bucket_meta_append.h>
#include <tolvdedup-engine/repository/extent_ref_table.h>
#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/old_hot_index.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/big_endian.h>

#include <tolvdedup-engine/testing/bucket_test_util.h>

namespace DedupEngine::testing {

class OldFormatRepository {
 public:
  static constexpr uint8_t kPool = 1;
  // (bucket, chunk, hot id) of the sample records, in file order.
  inline static const std::vector<std::tuple<uint64_t, uint16_t, uint16_t>> kOldSamples = {
      {0, 5, 3}, {0, 40, 7}, {1, 70, 3}, {1, 8, 7}, {0, 99, 3}, {1, 100, 9}};
  // Hot 3 has an index and a candidate file, 7 and 9 an index file each.
  inline static const std::list<HotInfo> kHotInfos = {{3, 2, 3}, {7, 1, 1}, {9, 1, 1}};

  // An old-format sample record: key, bucket and hot id, no extent index.
  static SampleRecord oldSample(uint64_t bucket, uint16_t chunk, uint16_t hotID, uint32_t popularity = 0) {
    SampleRecord record;
    record._replaceOldIndex(fingerprintOf(bucket, chunk).data(), ChunkAddress(kPool, bucket, 0), hotID);
    record.setPopular(popularity);
    return record;
  }

  static void writeHot(const tolvkit::Path& path, const std::vector<SampleRecord>& samples) {
    HotDataWrite writer(path);
    for (const SampleRecord& sample : samples) {
      const HotRecord record(sample);
      writer.write(reinterpret_cast<const char*>(record.data()), HotRecord::SIZE);
    }
    writer.flush(false);
  }

  OldFormatRepository() : repo_(pools_.root()) {
    writeBuckets();
    // Bucket 0: all four extents referenced; bucket 1: extent 1 of 0..3 is not.
    std::map<ExtentAddress, int64_t> refs;
    for (uint16_t e = 0; e < 4; ++e) refs[makeExtentAddress(kPool, 0, e)] = 1;
    for (uint16_t e : {0, 2, 3}) refs[makeExtentAddress(kPool, 1, e)] = 2;
    ExtentRefTableWrite(tolvkit::Path(), GroupID(kPool, 0)).addCountAndFlush(refs, repo_.getPoolPath(), true);

    SampleDataWrite sample(getSamplePath(repo_.getRepoPath()));
    for (const auto& [bucket, chunk, hot] : kOldSamples) {
      sample.write(reinterpret_cast<const char*>(oldSample(bucket, chunk, hot).data()), SampleRecord::SIZE);
    }
    sample.flush(64, 5, kHotInfos, false);

    std::filesystem::create_directories(repo_.getHotPath().posix_str());
    HotDataWriteOld oldIndex(getHotIndexPath(repo_.getHotPath(), 3));
    for (const auto& [bucket, chunk, popularity] :
         std::vector<std::tuple<uint64_t, uint16_t, uint32_t>>{{1, 70, 5}, {0, 5, 9}}) {
      char bytes[HotRecordOld::SIZE];
      std::memcpy(bytes, oldSample(bucket, chunk, 3).data(), 16);
      be::store32(bytes + 16, popularity);
      oldIndex.write(bytes, sizeof(bytes));
    }
    oldIndex.flush();
    writeHot(getHotCandPath(repo_.getHotPath(), 3), {oldSample(1, 8, 3, 2)});
    writeHot(getHotIndexPath(repo_.getHotPath(), 7), {oldSample(0, 99, 7, 1)});
    writeHot(getHotIndexPath(repo_.getHotPath(), 9), {});
  }

 protected:
  // Buckets 0 (100 chunks) and 1 (128 chunks) of pool 1, written and committed.
  void writeBuckets() {
    const PoolControl control = pools_.control(kPool, 0);
    BucketMetaAppend appender(kPool, nullptr);
    const std::vector<std::pair<uint16_t, std::vector<uint16_t>>> buckets = {{100, {5, 40, 99}},
                                                                             {128, {3, 8, 40, 70, 100}}};
    for (uint64_t bucket = 0; bucket < buckets.size(); ++bucket) {
      BucketIndexWrite index(control, kPool, bucket, 1, 0, true);
      const auto& [chunks, sampled] = buckets[bucket];
      for (uint16_t c = 0; c < chunks; ++c) {
        index.write(fingerprintOf(bucket, c).data(), std::find(sampled.begin(), sampled.end(), c) != sampled.end());
      }
      index.flush(control, appender);
    }
    appender.flush();
    std::filesystem::rename(pools_.writePool().posix_str() + "/1", pools_.repoPool().posix_str() + "/1");
  }

  TempPools pools_;
  Repository repo_;
};

}  // namespace DedupEngine::testing
