#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/old_hot_index.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/stream_set.h>
#include <tolvdedup-engine/workflow/index_compaction.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <cstring>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include <tolvdedup-engine/testing/index_test_util.h>

namespace ex = tolvkit::exception;
namespace be = DedupEngine::be;
namespace fs = std::filesystem;

using DedupEngine::BucketSet;
using DedupEngine::ChunkAddress;
using DedupEngine::ExtentSet;
using DedupEngine::HotDataWrite;
using DedupEngine::HotDataWriteOld;
using DedupEngine::HotIndexHeader;
using DedupEngine::HotIndexIterator;
using DedupEngine::HotInfo;
using DedupEngine::HotRecord;
using DedupEngine::HotRecordOld;
using DedupEngine::OpenAction;
using DedupEngine::Repository;
using DedupEngine::SampleDataWrite;
using DedupEngine::SampleIndexHeader;
using DedupEngine::SampleIndexIterator;
using DedupEngine::SampleRecord;
using DedupEngine::testing::rewriteHeader;
using DedupEngine::testing::sampleOf;
using DedupEngine::testing::uniqueKey;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;

namespace {

constexpr uint8_t kPool = 3;
// Bucket 10 loses extent 2 only, bucket 11 goes whole, bucket 12 stays.
constexpr uint64_t kPartial = 10;
constexpr uint64_t kWhole = 11;
constexpr uint64_t kKept = 12;

uint64_t addrID(uint64_t bucket) { return uint64_t{kPool} << 40 | bucket; }
ChunkAddress at(uint64_t bucket, uint16_t extent) {
  return ChunkAddress(kPool, bucket, static_cast<uint16_t>(extent * 32 + 5));
}

std::string bytesOf(const SampleRecord& r) {
  return std::string(reinterpret_cast<const char*>(r.data()), SampleRecord::SIZE);
}
std::string bytesOf(const HotRecord& r) {
  return std::string(reinterpret_cast<const char*>(r.data()), HotRecord::SIZE);
}

class IndexCompactionTest : public ::testing::Test {
 protected:
  IndexCompactionTest() {
    fs::create_directory(Repository::getRepoPath(root()).posix_str());
    DedupEngine::create_repo_filedir_basic(Repository::getRepoPath(root()));
    DedupEngine::createUnlinkRepository(root());
    buckets_[kPool].set(kWhole, true);
    extents_.set(addrID(kPartial), 2, true);
  }

  tolvkit::Path root() const { return tolvkit::Path(dir_.path()); }
  tolvkit::Path repoDir() const { return Repository::getRepoPath(root()); }
  tolvkit::Path unlinkDir() const { return Repository::getRepoUnlinkPath(root()); }

  // Records in file order: i-th record (bucket, extent).
  std::vector<SampleRecord> records(const std::vector<std::pair<uint64_t, uint16_t>>& places) const {
    std::vector<SampleRecord> out;
    for (size_t i = 0; i < places.size(); ++i) {
      out.push_back(sampleOf(uniqueKey(i), at(places[i].first, places[i].second), 7, static_cast<uint32_t>(100 + i)));
    }
    return out;
  }

  void writeSampleIndex(const std::vector<SampleRecord>& recs, uint32_t recOff, const std::list<HotInfo>& infos,
                        bool extentFlag) const {
    SampleDataWrite writer(DedupEngine::getSamplePath(repoDir()));
    for (const auto& r : recs) writer.write(reinterpret_cast<const char*>(r.data()), SampleRecord::SIZE);
    writer.flush(64, recOff, infos, extentFlag);
  }

  void writeHotFile(uint16_t hotID, bool candidate, const std::vector<SampleRecord>& recs, bool extentFlag) const {
    const tolvkit::Path hot = Repository::getHotPath(root());
    HotDataWrite writer(candidate ? DedupEngine::getHotCandPath(hot, hotID) : DedupEngine::getHotIndexPath(hot, hotID));
    for (const auto& r : recs) {
      const HotRecord h(r);
      writer.write(reinterpret_cast<const char*>(h.data()), HotRecord::SIZE);
    }
    writer.flush(extentFlag);
  }

  std::vector<std::string> compactedSamples() const {
    std::vector<std::string> out;
    for (SampleIndexIterator it(unlinkDir(), OpenAction::Read, false); !it.isEnd(); it.advance()) {
      out.push_back(bytesOf(it.record()));
    }
    return out;
  }

  std::vector<std::string> compactedHot(uint16_t hotID, bool candidate) const {
    std::vector<std::string> out;
    HotIndexIterator it(Repository::getHotUnlinkPath(root()), hotID, candidate, OpenAction::Read, false);
    EXPECT_FALSE(it.isOldFormat());
    for (; !it.isEnd(); it.advance()) out.push_back(bytesOf(*it));
    return out;
  }

  bool hotExtentFlag(uint16_t hotID, bool candidate) const {
    HotIndexIterator it(Repository::getHotUnlinkPath(root()), hotID, candidate, OpenAction::Read, false);
    return dynamic_cast<const HotIndexHeader&>(it.header()).isExtentIdxUpdated();
  }

  tolvkit::testing::TempDir dir_;
  BucketSet buckets_;
  ExtentSet extents_;
};

TEST_F(IndexCompactionTest, SampleIndexWithExtentIndexesDropsDeletedBucketsAndExtentsOnly) {
  // Record offset 4: records 0-3 stood before it; two of them survive.
  const auto recs = records({{kKept, 0}, {kWhole, 0}, {kPartial, 2}, {kPartial, 1}, {kKept, 9}, {kWhole, 7}});
  const std::list<HotInfo> infos{{4, 17, 0}};
  writeSampleIndex(recs, 4, infos, true);
  // A left-over compacted index from an earlier run is replaced.
  DedupEngine::testing::writeFile(DedupEngine::getSamplePath(unlinkDir()).posix_str(), "stale");

  DedupEngine::compactSampledRecord(root(), buckets_, extents_);

  EXPECT_EQ(compactedSamples(), (std::vector<std::string>{bytesOf(recs[0]), bytesOf(recs[3]), bytesOf(recs[4])}));
  SampleIndexIterator out(unlinkDir(), OpenAction::Read, false);
  const auto& header = dynamic_cast<const SampleIndexHeader&>(out.header());
  EXPECT_EQ(header.getSampleRate(), 64u);
  EXPECT_EQ(header.getRecOff(), 2u);
  EXPECT_TRUE(header.isExtentIdxUpdated());
  EXPECT_EQ(DedupEngine::getHotInfo(unlinkDir(), false), infos);
}

TEST_F(IndexCompactionTest, VersionZeroSampleIndexIsCompactedPerBucket) {
  // Extent 1 of the partial bucket is still used, but a 0.0 record cannot tell its extent.
  const auto recs = records({{kPartial, 1}, {kKept, 3}, {kWhole, 0}, {kKept, 4}});
  writeSampleIndex(recs, 3, {}, true);
  rewriteHeader(DedupEngine::getSamplePath(repoDir()).posix_str(), [](char* h) { be::store16(h + 6, 0); });

  DedupEngine::compactSampledRecord(root(), buckets_, extents_);

  EXPECT_EQ(compactedSamples(), (std::vector<std::string>{bytesOf(recs[1]), bytesOf(recs[3])}));
  SampleIndexIterator out(unlinkDir(), OpenAction::Read, false);
  const auto& header = dynamic_cast<const SampleIndexHeader&>(out.header());
  EXPECT_EQ(header.getRecOff(), 1u);
  // The compacted copy is written as 0.1, so it must not claim extent indexes it lacks.
  EXPECT_FALSE(header.isExtentIdxUpdated());
}

TEST_F(IndexCompactionTest, HotInfoFlagsChooseTheHotFilesCompacted) {
  const auto recs = records({{kPartial, 1}, {kPartial, 2}, {kWhole, 3}, {kKept, 0}});
  writeSampleIndex({}, 0, {{1, 5, 3}, {2, 5, 0}, {3, 5, HotInfo::FLAG_CAND}}, true);
  for (uint16_t hot : {1, 2, 3}) {
    writeHotFile(hot, false, recs, true);
    writeHotFile(hot, true, recs, true);
  }

  DedupEngine::compactSampledRecord(root(), buckets_, extents_);

  const std::vector<std::string> kept{bytesOf(HotRecord(recs[0])), bytesOf(HotRecord(recs[3]))};
  EXPECT_EQ(compactedHot(1, false), kept);
  EXPECT_EQ(compactedHot(1, true), kept);
  EXPECT_TRUE(hotExtentFlag(1, true));
  EXPECT_EQ(compactedHot(3, true), kept);
  const tolvkit::Path hot = Repository::getHotUnlinkPath(root());
  EXPECT_FALSE(fs::exists(DedupEngine::getHotIndexPath(hot, 2).posix_str()));
  EXPECT_FALSE(fs::exists(DedupEngine::getHotCandPath(hot, 2).posix_str()));
  EXPECT_FALSE(fs::exists(DedupEngine::getHotIndexPath(hot, 3).posix_str()));
}

TEST_F(IndexCompactionTest, HotFilesWithoutExtentIndexesAreRebuiltPerBucket) {
  const uint16_t hotID = 9;
  const auto recs = records({{kPartial, 1}, {kKept, 6}, {kWhole, 0}, {kKept, 2}});

  // Old format: 20-byte records, rebuilt with chunk index 0 and their popularity.
  {
    HotDataWriteOld writer(DedupEngine::getHotIndexPath(Repository::getHotPath(root()), hotID));
    for (const auto& r : recs) {
      HotRecordOld old;
      std::memcpy(old.data(), r.data(), 16);
      be::store32(old.data() + 16, r.getPopular());
      writer.write(reinterpret_cast<const char*>(old.data()), HotRecordOld::SIZE);
    }
    writer.flush();
  }
  // Current format without the extent flag: the chunk index comes back from the extent.
  writeHotFile(hotID, true, recs, false);

  DedupEngine::compactHotIndex(root(), buckets_, extents_, {{hotID, 1, 3}});

  auto expected = [&](size_t i, uint16_t chunk) {
    return bytesOf(HotRecord(sampleOf(uniqueKey(i), ChunkAddress(kPool, kKept, chunk), 0, recs[i].getPopular())));
  };
  EXPECT_EQ(compactedHot(hotID, false), (std::vector<std::string>{expected(1, 0), expected(3, 0)}));
  EXPECT_EQ(compactedHot(hotID, true), (std::vector<std::string>{expected(1, 6 * 32), expected(3, 2 * 32)}));
  EXPECT_FALSE(hotExtentFlag(hotID, false));
  EXPECT_FALSE(hotExtentFlag(hotID, true));
}

TEST_F(IndexCompactionTest, MissingWorkAreaFailsTheHotFolderCreation) {
  writeHotFile(1, false, records({{kKept, 0}}), true);
  fs::remove_all(unlinkDir().posix_str());
  EXPECT_THAT(
      raisedMessage<ex::FileNotExist>([&] { DedupEngine::compactHotFile(root(), 1, false, buckets_, extents_); }),
      HasSubstr("failed to mkdir [" + Repository::getHotUnlinkPath(root()).posix_str() + "]"));
}

}  // namespace
