/*
 * Checks hot index files byte for byte against golden images, and the in-memory store by its
 * record counts, thresholds and dirty flag. Helpers turn a key, an address and a popularity into
 * records of either format; the fixture supplies a Hot directory to load from and an out directory
 * to flush into. The tests load or build a store, change it, flush it and read the result back.
 * Several of them use raw offsets (a 64-byte header, then records of 24 bytes, or 20 in format
 * 0.0), so a layout change must be carried over here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/old_hot_index.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvkit/checksum/hex.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <tolvdedup-engine/testing/index_test_util.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace be = DedupEngine::be;

using DedupEngine::ChunkAddress;
using DedupEngine::HotData;
using DedupEngine::HotDataOld;
using DedupEngine::HotDataWrite;
using DedupEngine::HotIndex;
using DedupEngine::HotIndexHeader;
using DedupEngine::HotIndexIterator;
using DedupEngine::HotIndexOld;
using DedupEngine::HotInfo;
using DedupEngine::HotRecord;
using DedupEngine::HotRecordOld;
using DedupEngine::OpenAction;
using DedupEngine::SampleKey;
using DedupEngine::SampleRecord;
using DedupEngine::testing::DebugLog;
using DedupEngine::testing::golden;
using DedupEngine::testing::goldenAddress;
using DedupEngine::testing::goldenKey;
using DedupEngine::testing::patchFile;
using DedupEngine::testing::readFile;
using DedupEngine::testing::rewriteHeader;
using DedupEngine::testing::sampleOf;
using DedupEngine::testing::Says;
using DedupEngine::testing::uniqueKey;
using DedupEngine::testing::writeFile;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;

namespace {

// The smallest store size the constructor accepts, 1048576. A store keeps 131072 spare places on
// top, so one made with it holds up to 1179648 records. Tests that fill a store can't go below
// this floor, which is why they handle over a million records.
constexpr uint32_t kMax = DedupEngine::HOT_MIN_REC_NUM;
constexpr uint16_t kHot = 5;

HotRecord hotOf(const SampleKey& key, ChunkAddress address, uint32_t popular) {
  return HotRecord(sampleOf(key, address, kHot, popular));
}

// Builds the 20-byte record by hand: the first 16 bytes are laid out as in a sample, then the
// popularity follows in big-endian order, so 300 ends the record as 00 00 01 2C. The current
// format has four more bytes, the extent index at offset 20.
HotRecordOld oldOf(const SampleKey& key, ChunkAddress address, uint32_t popular) {
  const SampleRecord sample = sampleOf(key, address, kHot, popular);
  HotRecordOld record;
  std::memcpy(record.data(), sample.data(), 16);
  be::store32(record.data() + 16, popular);
  return record;
}

// The records of the golden script: key 2 repeats.
const std::vector<std::pair<uint32_t, uint32_t>> kGoldenRecords = {{0, 7}, {1, 1}, {2, 300}, {3, 0xFFFFFFFF}, {2, 9}};

// Derives the popularity from two key bytes, so it can be recomputed for any i without being
// stored: bytes 2 and 3 give 2 * 4096 + 3 = 8195. Two bytes allow at most 65536 values, so among
// 3,000,000 records many must tie.
uint32_t popularOf(uint64_t i) { return static_cast<uint32_t>(uniqueKey(i)[3]) * 4096 + uniqueKey(i)[4]; }

class HotIndexTest : public ::testing::Test {
 protected:
  HotIndexTest() {
    std::filesystem::create_directory(hotDir());
    std::filesystem::create_directory(outDir());
  }

  // Kept apart from outDir() because flushing over a committed file raises FileExist: a test can
  // load 5.idx from here and still flush a new 5.idx there.
  std::string hotDir() const { return tmp_.file("Hot"); }
  std::string outDir() const { return tmp_.file("out"); }

  // Writes a 1.0 hot file of the records.
  static void writeHotFile(const tolvkit::Path& path, const std::vector<HotRecord>& records, bool extent = true) {
    // Serves candidate files too, since they share the layout and differ in the file name. The
    // extent argument ends up as the flag bit in the header.
    HotDataWrite writer(path);
    for (const auto& r : records) writer.write(reinterpret_cast<const char*>(r.data()), HotRecord::SIZE);
    writer.flush(extent);
  }

  // The number i picks both key and address, so the last entry repeats the key and address of the
  // third and differs from it in popularity alone, 9 against 300.
  static std::vector<HotRecord> goldenRecords() {
    std::vector<HotRecord> records;
    for (const auto& [i, pop] : kGoldenRecords) records.push_back(hotOf(goldenKey(i), goldenAddress(i), pop));
    return records;
  }

  tolvkit::testing::TempDir tmp_;
};

TEST_F(HotIndexTest, FileNamesAreTheHotIdInDecimal) {
  EXPECT_EQ(DedupEngine::getHotIndexPath("/r/Hot", 12).posix_str(), "/r/Hot/12.idx");
  EXPECT_EQ(DedupEngine::getHotIndexPath("/r/Hot", 0).posix_str(), "/r/Hot/0.idx");
  EXPECT_EQ(DedupEngine::getHotCandPath("/r/Hot", 0).posix_str(), "/r/Hot/0.cand");
  // 65535 is the highest ID a uint16_t can carry, so both ends of the range are covered.
  EXPECT_EQ(DedupEngine::getHotIndexPath("/r/Hot", 65535).posix_str(), "/r/Hot/65535.idx");
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([] { DedupEngine::getHotCandPath("", 1); }),
              Says("empty hot dir path"));
}

TEST_F(HotIndexTest, HeaderKeepsTheOtherFlagBits) {
  HotIndexHeader header;
  // Four magic bytes, then the version as two big-endian 16-bit numbers, 1 and 0.
  EXPECT_EQ(std::string(header.output(), 8), std::string("HoOt\0\1\0\0", 8));
  // Every bit is set except the lowest, which is the extent flag. A setter that wrote the whole
  // word instead of one bit would lose the other 31.
  const char flags[4] = {'\xff', '\xff', '\xff', '\xfe'};
  header.set(16, flags, 4);
  header.setExtentIdxUpdated(true);
  EXPECT_EQ(be::load32(header.get(16)), 0xFFFFFFFFu);
  header.setExtentIdxUpdated(false);
  EXPECT_EQ(be::load32(header.get(16)), 0xFFFFFFFEu);
  EXPECT_FALSE(header.isExtentIdxUpdated());
  EXPECT_EQ(DedupEngine::HotIndexHeaderOld().getVer(), (std::pair<uint16_t, uint16_t>{0, 0}));
}

TEST_F(HotIndexTest, StoreSizeMustLieInItsRange) {
  // One step outside each end of the range; the next loop takes the ends themselves, which are
  // allowed.
  for (uint32_t bad : {1048575u, 1966081u}) {
    EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { HotData("", kHot, bad, false, false, {}); }),
                Says("invalid maxRecNum[" + std::to_string(bad) + "]"));
  }
  for (uint32_t good : {1048576u, 1966080u}) {
    // The empty directory path does no harm here because both load flags are false, so no file is
    // looked for.
    const HotData data("", kHot, good, false, false, {});
    EXPECT_EQ(data.capacity(), good + 131072u);
    EXPECT_EQ(data.minPopular(), 1u);
    EXPECT_EQ(data.getMaxHashNum(), 131072u);
    EXPECT_FALSE(data.isDirty());
  }
}

TEST_F(HotIndexTest, WrittenStoresMatchTheGoldenFilesOfBothVersions) {
  DebugLog log;
  // Records handed to the constructor are in no file yet, so the store starts out dirty.
  HotIndex index("", kHot, kMax, false, false, goldenRecords());
  EXPECT_TRUE(index.isDirty());
  // Flush returns the lowest popularity in the store, here the 1 of key 1. HotManager::Content
  // keeps that value as its next threshold.
  EXPECT_EQ(index.flush(outDir()), 1u);
  EXPECT_FALSE(index.isDirty());
  EXPECT_EQ(readFile(outDir() + "/5.idx"), golden("hot_index_v1.bin"));
  // The store holds five records but the hash takes key 2 once, and the file gets the four indexed
  // ones. The record with popularity 9 is left out.
  EXPECT_EQ(log.grep("Some of hot[5] records were dropped dup to key conflict, recNum[4], store[5]").size(), 1u);

  std::vector<HotRecordOld> old;
  for (const auto& [i, pop] : kGoldenRecords) old.push_back(oldOf(goldenKey(i), goldenAddress(i), pop));
  HotIndexOld oldIndex("", kHot, kMax, false, false, old);
  std::filesystem::create_directory(tmp_.file("old"));
  oldIndex.flush(tmp_.file("old"));
  EXPECT_EQ(readFile(tmp_.file("old") + "/5.idx"), golden("hot_index_v0.bin"));

  // Writing over a committed file is refused at creation.
  EXPECT_THROW(index.flush(outDir()), ex::FileExist);
}

TEST_F(HotIndexTest, IteratorReadsBothVersionsThroughTheirOwnRecordClass) {
  writeFile(hotDir() + "/1.idx", golden("hot_index_v1.bin"));
  writeFile(hotDir() + "/2.cand", golden("hot_index_v0.bin"));
  HotIndexIterator current(hotDir(), 1, false, OpenAction::Read, false);
  EXPECT_FALSE(current.isOldFormat());
  EXPECT_EQ(current->getPopular(), 7u);
  EXPECT_EQ((*current).getExtIdx(), 0u);
  // Each format has its own accessor. Asking for the wrong one raises instead of reading a 24-byte
  // record as a 20-byte one, or the reverse.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { current.getOld(); }),
              Says("Bug: Getting old HotRecord from new hot iterator"));
  HotIndexIterator old(hotDir(), 2, true, OpenAction::Read, false);
  EXPECT_TRUE(old.isOldFormat());
  EXPECT_EQ(old.getRecordLength(), 20u);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { (void)*old; }),
              Says("Bug: Getting new HotRecord from old hot iterator"));
  // The 300 shows that the earlier of the two records with key 2 is the one in the file, not the
  // later one with popularity 9.
  std::vector<uint32_t> popular;
  for (; !old.isEnd(); old.advance()) popular.push_back(old.getOld().getPopular());
  EXPECT_EQ(popular, (std::vector<uint32_t>{7, 1, 300, 0xFFFFFFFF}));
}

TEST_F(HotIndexTest, PreviousFormatLoadsWithoutExtentIndexesAndIsWrittenAsCurrent) {
  writeFile(hotDir() + "/5.idx", golden("hot_index_v0.bin"));
  const HotData data(hotDir(), kHot, kMax, true, false, {});
  ASSERT_EQ(data.recordCount(), 4u);
  EXPECT_FALSE(data.isExtentIdxUpdated());
  EXPECT_FALSE(data.isDirty());
  // Each record grows from 20 to 24 bytes on loading and gets extent index 0. This conversion
  // alone does not make the store dirty, so a caller that flushes dirty stores leaves the old file
  // as it is.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(be::load32(data.record(i).data() + 20), 0u);
  EXPECT_EQ(data.minPopular(), 1u);

  HotIndex index(hotDir(), kHot, kMax, true, false, {});
  // Popularity 3 passes the threshold of 1, so the sample is taken and there is a change to write.
  index.add(sampleOf(goldenKey(9), goldenAddress(9), kHot, 3));
  index.flush(outDir());
  const std::string written = readFile(outDir() + "/5.idx");
  EXPECT_EQ(written.substr(4, 4), std::string("\0\1\0\0", 4));
  EXPECT_EQ(be::load32(written.data() + 16), 0u) << "the extent flag stays clear";

  // The previous-format store reads 0.0 files only.
  EXPECT_EQ(HotDataOld(hotDir(), kHot, kMax, true, false, {}).recordCount(), 4u);
  // The reverse direction is closed: the previous-format store raises on a 1.0 file rather than
  // dropping its extent indexes.
  writeFile(hotDir() + "/6.idx", golden("hot_index_v1.bin"));
  EXPECT_THROW(HotDataOld(hotDir(), 6, kMax, true, false, {}), dex::NotSupportNewerVersion);
}

TEST_F(HotIndexTest, KeyInIndexAndCandidateFileIsIndexedOnce) {
  writeFile(hotDir() + "/5.idx", golden("hot_index_v1.bin"));
  // Key 1 is in both files, with address 1 in the index file and address 7 here, so the lookup
  // below can tell which record won.
  writeHotFile(DedupEngine::getHotCandPath(hotDir(), kHot),
               {hotOf(goldenKey(1), goldenAddress(7), 50), hotOf(goldenKey(9), goldenAddress(9), 2)});
  DebugLog log;
  // Merging a candidate file makes the store dirty without any add(), because the merged result is
  // in no index file yet.
  HotIndex index(hotDir(), kHot, kMax, true, true, {});
  EXPECT_TRUE(index.isDirty());
  // The store counts records, not distinct keys: 4 from the index file plus 2 candidates. The hash
  // holds 5 of them.
  EXPECT_EQ(index.data()->recordCount(), 6u);
  // The earlier record (from the index file) is the one found.
  EXPECT_EQ(index.getHotIndexRead().find(goldenKey(1).data()).second, goldenAddress(1).getAddrID());
  index.flush(outDir());
  EXPECT_EQ(log.grep("Some of hot[5] records were dropped dup to key conflict, recNum[5], store[6]").size(), 1u);
  const std::string written = readFile(outDir() + "/5.idx");
  // Header offset 8 holds the record count. It must be the number written, 5, and not the 6 in the
  // store, or a reader would expect one record too many.
  EXPECT_EQ(be::load32(written.data() + 8), 5u);
}

TEST_F(HotIndexTest, AdditionsRespectThresholdAndIndexedKeys) {
  DebugLog log;
  HotIndex index("", kHot, kMax, false, false, {});
  index.add(sampleOf(goldenKey(1), goldenAddress(1), kHot, 0));
  EXPECT_EQ(index.data()->recordCount(), 0u) << "an empty store's threshold is 1";
  EXPECT_FALSE(index.isDirty());
  // The threshold is inclusive: popularity 1 gets in at threshold 1.
  index.add(sampleOf(goldenKey(1), goldenAddress(1), kHot, 1));
  EXPECT_EQ(index.data()->recordCount(), 1u);

  // A sample whose key is indexed is dropped; the indexed record keeps its popularity.
  index.add(sampleOf(goldenKey(1), goldenAddress(2), kHot, 40));
  EXPECT_EQ(index.data()->recordCount(), 1u);
  EXPECT_EQ(index.data()->record(0).getPopular(), 1u);
  const std::string hex = tolvkit::blobToHex(std::string(reinterpret_cast<const char*>(goldenKey(1).data()), 10));
  EXPECT_EQ(log.grep("hot index hash conflict[" + std::to_string(goldenAddress(1).getAddrID()) + "], drop[" +
                     std::to_string(goldenAddress(2).getAddrID()) + "], hash[" + hex + "]")
                .size(),
            1u);
  // The message gives the sample's hot ID first, then the ID of the index.
  EXPECT_THAT(
      raisedMessage<ex::InvalidArgument>([&] { index.add(sampleOf(goldenKey(3), goldenAddress(3), kHot + 1, 9)); }),
      Says("wrong hot ID[6][5]"));
  index.flush(outDir());
}

TEST_F(HotIndexTest, PopularityVotesRaiseTheMatchingRecordUpToTheLimit) {
  HotIndex index("", kHot, kMax, false, false,
                 {hotOf(goldenKey(1), goldenAddress(1), 0xFFFFFFFE), hotOf(goldenKey(2), goldenAddress(2), 3)});
  // A vote counts when key and address both match. Here key 1 comes with the address of the other
  // record, so nothing is raised.
  EXPECT_FALSE(index.addPopular(goldenKey(1).data(), goldenAddress(2).getAddrID()));
  EXPECT_TRUE(index.addPopular(goldenKey(1).data(), goldenAddress(1).getAddrID()));
  // The first vote took 0xFFFFFFFE to 0xFFFFFFFF. This one finds the counter at its limit, where
  // it stays instead of wrapping to 0, and the call still returns true because the record matched.
  EXPECT_TRUE(index.addPopular(goldenKey(1).data(), goldenAddress(1).getAddrID()));
  EXPECT_EQ(index.data()->record(0).getPopular(), 0xFFFFFFFFu);
  EXPECT_FALSE(index.addPopular(goldenKey(7).data(), goldenAddress(7).getAddrID()));
  index.flush(outDir());
}

// 3,000,000 candidates pass through a store of 1,048,576 + 131,072 records; the most
// popular 1,048,576 remain.
TEST_F(HotIndexTest, LargeCandidateFileKeepsTheMostPopularInBoundedMemory) {
  constexpr uint64_t kCandidates = 3000000;
  {
    // The enclosing block ends the writer's life before the file is loaded below.
    HotDataWrite writer(DedupEngine::getHotCandPath(hotDir(), kHot));
    for (uint64_t i = 0; i < kCandidates; ++i) {
      const HotRecord r = hotOf(uniqueKey(i), ChunkAddress(1, i, 0), popularOf(i));
      writer.write(reinterpret_cast<const char*>(r.data()), HotRecord::SIZE);
    }
    writer.flush(true);
  }
  std::vector<uint32_t> all(kCandidates);
  for (uint64_t i = 0; i < kCandidates; ++i) all[i] = popularOf(i);
  // With descending order, index kMax - 1 receives the kMax-th largest popularity. That is the
  // lowest value a correct selection can contain.
  std::nth_element(all.begin(), all.begin() + (kMax - 1), all.end(), std::greater<>());
  const uint32_t cut = all[kMax - 1];
  // Counts strictly above the cut, because ties at the cut leave the choice open. With
  // popularities 9, 7, 7, 5 and room for two, the cut is 7: the 9 must stay, but either 7 may.
  const auto above = static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](uint32_t p) { return p > cut; }));

  const HotData data(hotDir(), kHot, kMax, false, true, {});
  ASSERT_EQ(data.recordCount(), kMax);
  EXPECT_EQ(data.capacity(), kMax + 131072u);
  EXPECT_TRUE(data.isDirty());
  EXPECT_TRUE(data.isExtentIdxUpdated());
  size_t keptAbove = 0;
  uint32_t lowest = 0xFFFFFFFF;
  for (uint32_t i = 0; i < data.recordCount(); ++i) {
    lowest = std::min(lowest, data.record(i).getPopular());
    if (data.record(i).getPopular() > cut) ++keptAbove;
  }
  EXPECT_EQ(lowest, cut);
  EXPECT_EQ(keptAbove, above) << "every record more popular than the cut is kept";
  EXPECT_EQ(data.minPopular(), cut);
}

TEST_F(HotIndexTest, DamagedFilesAreRefused) {
  writeFile(hotDir() + "/5.idx", golden("hot_index_v1.bin"));
  // The header fills bytes 0 to 63, so offset 70 lies in the first record. The header stays intact
  // and the record checksum has to catch the change.
  patchFile(hotDir() + "/5.idx", 70, "X");
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { HotData(hotDir(), kHot, kMax, true, false, {}); }),
              Says("Wrong hot index record crc[" + hotDir() + "/5.idx]"));

  const std::string v1 = golden("hot_index_v1.bin");
  // Leaves 64 + 3 * 24 = 136 bytes, while the header still announces 4 records, which need 160.
  writeFile(hotDir() + "/5.idx", v1.substr(0, 64 + 3 * 24));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { HotData(hotDir(), kHot, kMax, true, false, {}); }),
              Says("invalid hot index size[136], recNum[4]"));

  writeFile(hotDir() + "/5.idx", v1);
  // The file holds 4 records, so its size is wrong for this count as well. The expected message
  // shows that the count is held against the capacity, 1179648, first.
  rewriteHeader(hotDir() + "/5.idx", [](char* h) { be::store32(h + 8, 2000000); });
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { HotData(hotDir(), kHot, kMax, true, false, {}); }),
              Says("record number out of range[2000000][1179648]"));

  writeFile(hotDir() + "/5.cand", v1);
  patchFile(hotDir() + "/5.cand", 70, "X");
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { HotData(hotDir(), kHot, kMax, false, true, {}); }),
              Says("invalid record crc[" + hotDir() + "/5.cand]"));
  // Candidate files fail with messages of their own: here one of the four announced records is
  // left, and the error comes from the read rather than from a size check.
  writeFile(hotDir() + "/5.cand", v1.substr(0, 64 + 24));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { HotData(hotDir(), kHot, kMax, false, true, {}); }),
              Says("failed to read, candNum[4][" + hotDir() + "/5.cand]"));
}

// A full store is sorted out when a sample arrives: the new store holds the most popular
// records and replaces the old one, which is then clean.
TEST_F(HotIndexTest, FullStoreIsSortedOutAndReplaced) {
  std::vector<HotRecord> base;
  // Popularity 5 is below the 10 of the later samples, which makes the outcome of the selection
  // predictable.
  for (uint64_t i = 0; i < kMax; ++i) base.push_back(hotOf(uniqueKey(i), ChunkAddress(1, i, 0), 5));
  HotIndex index("", kHot, kMax, false, false, base);
  const auto before = index.getHotIndexRead();
  // Fills the 131072 spare places exactly, so the store is full but has not been sorted out yet.
  for (uint64_t i = 0; i < 131072; ++i) index.add(sampleOf(uniqueKey(kMax + i), ChunkAddress(2, i, 0), kHot, 10));
  const auto full = index.data();
  EXPECT_EQ(full->recordCount(), full->capacity());

  DebugLog log;
  // One sample too many. The sort-out keeps 1048576 records, namely the 131072 with popularity 10
  // and 917504 of those with 5, and then the new sample is added, which gives kMax + 1.
  index.add(sampleOf(uniqueKey(5000000), ChunkAddress(3, 1, 0), kHot, 10));
  const auto sorted = index.data();
  EXPECT_NE(sorted, full);
  EXPECT_EQ(sorted->recordCount(), kMax + 1);
  EXPECT_EQ(sorted->minPopular(), 5u);
  EXPECT_FALSE(full->isDirty()) << "the replaced store's changes live on in its sort-out";
  EXPECT_TRUE(sorted->isDirty());
  EXPECT_EQ(log.grep("rehash[").size(), 1u);
  EXPECT_TRUE(index.getHotIndexRead().find(uniqueKey(5000000).data()).first);
  // This key has popularity 10 and must survive. A key with popularity 5 may have been dropped, so
  // none is looked up in the new index.
  EXPECT_TRUE(index.getHotIndexRead().find(uniqueKey(kMax + 7).data()).first);
  // A view taken before still holds the old store and hash.
  EXPECT_TRUE(before.find(uniqueKey(3).data()).first);
  index.flush(outDir());
}

// When no hash can be built over the sort-out, the old store stays installed and dirty:
// its changes are still to be written.
TEST_F(HotIndexTest, FailedSortOutLeavesTheStoreDirty) {
  std::vector<HotRecord> base;
  for (uint64_t i = 0; i < kMax; ++i) base.push_back(hotOf(uniqueKey(i), ChunkAddress(1, i, 0), 5));
  HotIndex index("", kHot, kMax, false, false, base);
  index.flush(outDir());
  EXPECT_FALSE(index.isDirty());
  // Two keys that differ in their last byte alone still fit into the hash, but a third does not.
  // The store has plenty of room, so it is the hash that forces the sort-out in this test.
  for (uint8_t last = 1; last <= 2; ++last) {
    const SampleKey key{1, 2, 3, 4, 5, 6, 7, 8, 9, last};
    index.add(sampleOf(key, ChunkAddress(2, last, 0), kHot, 10));
  }
  const SampleKey third{1, 2, 3, 4, 5, 6, 7, 8, 9, 3};
  // Selection goes by popularity, so the three samples with 10 outlive the records with 5 and
  // clash again in the new hash. Sorting out can't help, and the add raises.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { index.add(sampleOf(third, ChunkAddress(2, 3, 0), kHot, 10)); }),
              Says("failed to rehash sample index"));
  EXPECT_TRUE(index.isDirty());
  // The third record was already in the store when the hash failed, and it stays there: 1048576 +
  // 3.
  EXPECT_EQ(index.data()->recordCount(), kMax + 3u);
}

TEST_F(HotIndexTest, HotInfoListComesFromTheSampleIndex) {
  {
    DedupEngine::SampleDataWrite writer(DedupEngine::getSamplePath(tmp_.path()));
    // The fields are hot ID, lowest popularity and flags.
    writer.flush(16, 0, {HotInfo{3, 10, 3}, HotInfo{4, 1, 0}, HotInfo{7, 2, 1}}, true);
  }
  EXPECT_EQ(DedupEngine::getHotInfo(tmp_.path(), false),
            (std::list<HotInfo>{HotInfo{3, 10, 3}, HotInfo{4, 1, 0}, HotInfo{7, 2, 1}}));
  // Flags 3 give two files, 1 gives the index file and 0 gives none, so ID 4 is in the info list
  // but not here. The second member is true for a candidate file.
  EXPECT_EQ(DedupEngine::listHotIndex(tmp_.path(), false),
            (std::list<std::pair<uint16_t, bool>>{{3, false}, {3, true}, {7, false}}));

  const std::string path = DedupEngine::getSamplePath(tmp_.path()).posix_str();
  const std::string good = readFile(path);
  // Offset 65 is just behind the 64-byte header, so the damage is in the list itself and the
  // header still reads well.
  patchFile(path, 65, "\x09");
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { DedupEngine::getHotInfo(tmp_.path(), false); }),
              Says("invalid repo info[" + path + "]"));
  writeFile(path, good.substr(0, 64 + 8));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { DedupEngine::getHotInfo(tmp_.path(), false); }),
              Says("incomplete hot info[" + path + "]"));
  writeFile(path, good);
  rewriteHeader(path, [](char* h) { be::store32(h + 24, 505); });
  EXPECT_THROW(DedupEngine::getHotInfo(tmp_.path(), false), ex::DataCorrupt);
}

}  // namespace
