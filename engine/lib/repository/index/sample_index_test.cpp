#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/redundancy.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include <tolvdedup-engine/testing/index_test_util.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;

using DedupEngine::ChunkAddress;
using DedupEngine::HotInfo;
using DedupEngine::OpenAction;
using DedupEngine::SampleCandidate;
using DedupEngine::SampleData;
using DedupEngine::SampleDataWrite;
using DedupEngine::SampleIndex;
using DedupEngine::SampleIndexHeader;
using DedupEngine::SampleIndexIterator;
using DedupEngine::SampleIndexWrite;
using DedupEngine::SampleKey;
using DedupEngine::SampleRecord;
using DedupEngine::testing::DebugLog;
using DedupEngine::testing::golden;
using DedupEngine::testing::goldenAddress;
using DedupEngine::testing::goldenKey;
using DedupEngine::testing::KeySource;
using DedupEngine::testing::readFile;
using DedupEngine::testing::rewriteHeader;
using DedupEngine::testing::Says;
using DedupEngine::testing::writeFile;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;

namespace be = DedupEngine::be;

namespace {

std::string keyOf(const SampleRecord& record) { return std::string(reinterpret_cast<const char*>(record.data()), 10); }
std::string keyOf(const SampleKey& key) { return std::string(reinterpret_cast<const char*>(key.data()), 10); }

class SampleIndexTest : public ::testing::Test {
 protected:
  SampleIndexTest() { std::filesystem::create_directory(dir("a")); }

  std::string dir(const std::string& name) const { return tmp_.file(name); }
  std::string newDir(const std::string& name) const {
    std::filesystem::create_directory(dir(name));
    return dir(name);
  }
  std::string samplePath(const std::string& name) const { return dir(name) + "/sample.index"; }

  // A new index of `maxRecords` in dir("a").
  std::unique_ptr<SampleIndex> freshIndex(uint32_t maxRecords) {
    SampleIndex::create(dir("a"));
    return std::make_unique<SampleIndex>(dir("a"), maxRecords);
  }

  // Adds golden key i; returns the replaced record's key, or "" when nothing was replaced.
  static std::string addGolden(SampleIndex& index, uint32_t i, uint16_t hotID) {
    const auto [replaced, record] = index.add(goldenKey(i).data(), goldenAddress(i), hotID);
    return replaced ? keyOf(record) : "";
  }

  // Writes the index out to a new directory and loads it from there.
  std::unique_ptr<SampleIndex> reload(SampleIndex& index, uint32_t maxRecords, const std::string& name) {
    index.flush({}, newDir(name));
    return std::make_unique<SampleIndex>(dir(name), maxRecords);
  }

  tolvkit::testing::TempDir tmp_;
};

TEST_F(SampleIndexTest, CreatedIndexIsEmptyWithRateSixteenAndTheExtentFlag) {
  SampleIndex::create(dir("a"));
  const std::string bytes = readFile(samplePath("a"));
  ASSERT_EQ(bytes.size(), 4096u + DedupEngine::Redundancy::getSize(0, SampleDataWrite::COVERAGE));
  EXPECT_EQ(bytes.substr(0, 8), std::string("sMPl\0\0\0\1", 8));
  EXPECT_EQ(be::load32(bytes.data() + 8), 0u);
  EXPECT_EQ(be::load32(bytes.data() + 16), 16u);
  EXPECT_EQ(be::load32(bytes.data() + 20), 0u);
  EXPECT_EQ(be::load32(bytes.data() + 24), 0u);
  EXPECT_EQ(bytes[32], 1);

  SampleIndex index(dir("a"), 8388608);
  const SampleData& data = index.data();
  EXPECT_EQ(data.recordCount(), 0u);
  EXPECT_TRUE(data.isExtentIdxUpdated());
  EXPECT_EQ(data.getSampleRate(), 16u);
  EXPECT_EQ(data.cursor().limit, 8323072u);
  EXPECT_EQ(data.getMaxHashNum(), 8388608u);
  EXPECT_EQ(data.cursor().recOff, 0u);
  EXPECT_EQ(data.cursor().round, 0u);
  EXPECT_EQ(data.cursor().step, 1u);

  EXPECT_THROW(SampleIndex::create(dir("a")), ex::FileExist);
  EXPECT_EQ(readFile(samplePath("a")), bytes);
}

TEST_F(SampleIndexTest, ExtentFlagIsBitZeroOfByte32AndHonouredFromVersionOneOn) {
  SampleIndexHeader header;
  header.setHotInfoCrc(0xAABBCCDD);
  header.setExtentIdxUpdated(true);
  EXPECT_EQ(be::load32(header.get(28)), 0xAABBCCDDu);
  EXPECT_EQ(static_cast<uint8_t>(*header.get(32)), 1u);
  EXPECT_TRUE(header.isExtentIdxUpdated());
  header.setExtentIdxUpdated(false);
  EXPECT_EQ(be::load32(header.get(28)), 0xAABBCCDDu);
  EXPECT_EQ(static_cast<uint8_t>(*header.get(32)), 0u);
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { header.setHotInfoNum(505); }), Says("Too many hot info[505]"));

  // A 0.0 file counts as having no extent indexes whatever bit 0 holds.
  SampleIndex::create(dir("a"));
  rewriteHeader(samplePath("a"), [](char* h) { be::store16(h + 6, 0); });
  EXPECT_EQ(readFile(samplePath("a"))[32], 1);
  EXPECT_FALSE(SampleIndex(dir("a"), 1024).data().isExtentIdxUpdated());
}

TEST_F(SampleIndexTest, PresentKeyChangesNothing) {
  auto index = freshIndex(1024);
  EXPECT_EQ(addGolden(*index, 1, 7), "");
  const auto cursor = index->data().cursor();
  const auto [replaced, record] = index->add(goldenKey(1).data(), goldenAddress(2), 9);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(keyOf(record), std::string(10, '\0'));
  EXPECT_EQ(index->data().cursor().recOff, cursor.recOff);
  EXPECT_EQ(index->data().recordCount(), 1u);
  const auto [found, addrID] = index->getSampleIndexRead().find(goldenKey(1).data());
  EXPECT_TRUE(found);
  EXPECT_EQ(addrID, goldenAddress(1).getAddrID());
}

// limit 8: keys 0-7 fill the array, the addition at position 7 starts round 1 (step 2,
// position 1), and key 8 replaces record 1 and doubles the rate.
TEST_F(SampleIndexTest, FullIndexEntersRoundOneAndMatchesTheGoldenFile) {
  auto index = freshIndex(9);
  for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(addGolden(*index, i, i % 2 ? 0x8001 : 1), "") << i;
  const SampleData::Cursor& cursor = index->data().cursor();
  EXPECT_EQ(cursor.round, 1u);
  EXPECT_EQ(cursor.step, 2u);
  EXPECT_EQ(cursor.recOff, 1u);
  EXPECT_EQ(index->getSampleRate(), 16u);

  EXPECT_EQ(addGolden(*index, 8, 1), keyOf(goldenKey(1)));
  EXPECT_EQ(index->getSampleRate(), 32u);
  EXPECT_FALSE(index->getSampleIndexRead().find(goldenKey(1).data()).first);
  EXPECT_TRUE(index->getSampleIndexRead().find(goldenKey(8).data()).first);
  EXPECT_TRUE(index->data().isDirty());

  index->flush({HotInfo{1, 5, 3}, HotInfo{0x8001, 2, 1}}, newDir("b"));
  EXPECT_FALSE(index->data().isDirty());
  EXPECT_EQ(readFile(samplePath("b")), golden("sample_index.bin"));
}

TEST_F(SampleIndexTest, FlushWritesFileOrderAndTheReloadReplacesTheSameRecords) {
  auto index = freshIndex(9);
  for (uint32_t i = 0; i < 8; ++i) addGolden(*index, i, 1);
  index->flush({}, newDir("b"));
  std::vector<std::string> order;
  for (SampleIndexIterator it(dir("b"), OpenAction::Read, false); !it.isEnd(); it.advance()) {
    order.push_back(keyOf(it.record()));
  }
  std::vector<std::string> expected;
  for (uint32_t i : {0, 2, 4, 6, 1, 3, 5, 7}) expected.push_back(keyOf(goldenKey(i)));
  EXPECT_EQ(order, expected);
  EXPECT_EQ(be::load32(readFile(samplePath("b")).data() + 20), 4u);

  SampleIndex loaded(dir("b"), 9);
  EXPECT_EQ(loaded.data().cursor().recOff, 4u);
  EXPECT_EQ(loaded.data().cursor().round, 0u);
  for (uint32_t n = 0; n < 4; ++n) {
    EXPECT_EQ(addGolden(loaded, 100 + n, 1), addGolden(*index, 100 + n, 1)) << n;
    EXPECT_EQ(addGolden(*index, 100 + n, 1), "") << "already present";
  }
  // Positions 4-7 of the file hold keys 1, 3, 5, 7.
  for (uint32_t i : {1, 3, 5, 7}) EXPECT_FALSE(loaded.getSampleIndexRead().find(goldenKey(i).data()).first);
}

// The phases of limit 8: round 1 (step 2) visits 1 3 5 7, round 2 (step 4) 2 6,
// round 3 3 7, round 4 (step 8) 4, rounds 5-7 one position each; the rate doubles
// when rounds 1, 2 and 4 begin, and round 8 cannot begin.
TEST_F(SampleIndexTest, RoundsThinTheIndexAtAFallingSampleRate) {
  auto index = freshIndex(9);
  std::vector<std::string> slotKey;
  for (uint32_t i = 0; i < 8; ++i) {
    addGolden(*index, i, 1);
    slotKey.push_back(keyOf(goldenKey(i)));
  }
  const struct {
    uint32_t slot;
    uint32_t rate;
  } visits[] = {{1, 32}, {3, 32}, {5, 32}, {7, 32}, {2, 64}, {6, 64}, {3, 64}, {7, 64}, {4, 128}, {5, 128}, {6, 128}};
  uint32_t next = 100;
  for (const auto& visit : visits) {
    EXPECT_EQ(addGolden(*index, next, 1), slotKey[visit.slot]) << "slot " << visit.slot;
    EXPECT_EQ(index->getSampleRate(), visit.rate) << "slot " << visit.slot;
    slotKey[visit.slot] = keyOf(goldenKey(next++));
  }
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { addGolden(*index, next, 1); }), Says("too many round[8]"));
}

// Flushing, reloading and adding N keys replaces the same records, in the same order, as
// adding them without the reload, for every N up to the end of the loaded round.
TEST_F(SampleIndexTest, ReloadReplacesTheSameKeysAsTheLiveCursor) {
  constexpr uint32_t kMaxRecords = 130;  // limit 128
  for (uint32_t before :
       {128u + 5, 128u + 64 + 3, 128u + 64 + 32 + 10, 128u + 64 + 32 + 32 + 5, 128u + 64 + 32 + 32 + 16 + 7}) {
    SCOPED_TRACE(before);
    tolvkit::testing::TempDir tmp;
    const std::string a = tmp.file("a");
    const std::string b = tmp.file("b");
    std::filesystem::create_directory(a);
    std::filesystem::create_directory(b);
    SampleIndex::create(a);
    SampleIndex live(a, kMaxRecords);
    KeySource keys(before);
    for (uint32_t i = 0; i < before; ++i) live.add(keys.next().data(), ChunkAddress(1, i, 0), 1);
    live.flush({}, b);
    SampleIndex loaded(b, kMaxRecords);
    const uint32_t left = loaded.data().cursor().limit - loaded.data().cursor().recOff;
    ASSERT_GT(left, 0u);
    EXPECT_EQ(loaded.getSampleRate(), live.getSampleRate());
    for (uint32_t n = 0; n < left; ++n) {
      const SampleKey key = keys.next();
      const auto [liveReplaced, liveRecord] = live.add(key.data(), ChunkAddress(2, n, 0), 1);
      const auto [loadedReplaced, loadedRecord] = loaded.add(key.data(), ChunkAddress(2, n, 0), 1);
      ASSERT_TRUE(liveReplaced);
      ASSERT_TRUE(loadedReplaced);
      ASSERT_EQ(keyOf(loadedRecord), keyOf(liveRecord)) << "addition " << n;
      ASSERT_EQ(loadedRecord.getAddrID(), liveRecord.getAddrID());
    }
    EXPECT_EQ(loaded.getSampleRate(), live.getSampleRate());
  }
}

TEST_F(SampleIndexTest, AddSampleTriesCandidatesOnTheCurrentRate) {
  auto index = freshIndex(9);
  SampleIndexWrite writer(index.get());
  std::list<SampleCandidate> candidates;
  for (uint32_t i = 0; i < 8; ++i) candidates.emplace_back(goldenKey(i), goldenAddress(i), 1);
  // At equal rates every candidate is tried; appended records are not returned.
  EXPECT_TRUE(writer.addSample(16, candidates).empty());
  EXPECT_TRUE(candidates.empty());
  EXPECT_EQ(index->data().recordCount(), 8u);

  candidates.emplace_back(goldenKey(8), goldenAddress(8), 1);
  const std::list<SampleRecord> first = writer.addSample(16, candidates);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(keyOf(first.front()), keyOf(goldenKey(1)));
  EXPECT_EQ(index->getSampleRate(), 32u);

  // With the rate twice the candidates' rate only the second and fourth are tried.
  for (uint32_t i = 20; i < 24; ++i) candidates.emplace_back(goldenKey(i), goldenAddress(i), 1);
  const std::list<SampleRecord> second = writer.addSample(16, candidates);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(keyOf(second.front()), keyOf(goldenKey(3)));
  EXPECT_EQ(keyOf(second.back()), keyOf(goldenKey(5)));
  EXPECT_FALSE(index->getSampleIndexRead().find(goldenKey(20).data()).first);
  EXPECT_TRUE(index->getSampleIndexRead().find(goldenKey(21).data()).first);
  EXPECT_FALSE(index->getSampleIndexRead().find(goldenKey(22).data()).first);
  EXPECT_TRUE(index->getSampleIndexRead().find(goldenKey(23).data()).first);
}

TEST_F(SampleIndexTest, FileAboveTheLimitLoadsWithAWarningAndOnlyReplaces) {
  auto index = freshIndex(9);
  for (uint32_t i = 0; i < 8; ++i) addGolden(*index, i, 1);
  index->flush({}, newDir("b"));
  DebugLog log;
  SampleIndex loaded(dir("b"), 4);  // limit 3
  EXPECT_EQ(log.grep("[WARNIN]").size(), 1u);
  EXPECT_EQ(log.grep("Sample index record number[8] exceed limit[3]").size(), 1u);
  EXPECT_EQ(loaded.data().cursor().limit, 8u);
  EXPECT_FALSE(addGolden(loaded, 50, 1).empty());
  EXPECT_EQ(loaded.data().recordCount(), 8u);
}

TEST_F(SampleIndexTest, HotInfoListIsWrittenBehindTheHeader) {
  std::list<HotInfo> infos;
  for (uint16_t i = 0; i < 504; ++i) infos.push_back(HotInfo{i, 1000u + i, static_cast<uint16_t>(i % 4)});
  {
    SampleDataWrite writer(samplePath("a"));
    EXPECT_EQ(writer.flush(16, 0, infos, true), 0u);
  }
  const std::string bytes = readFile(samplePath("a"));
  EXPECT_EQ(be::load32(bytes.data() + 24), 504u);
  EXPECT_EQ(be::load32(bytes.data() + 28), crc32(0, bytes.data() + 64, 4032));
  EXPECT_EQ(be::load16(bytes.data() + 64 + 8 * 503), 503u);
  EXPECT_EQ(be::load32(bytes.data() + 64 + 8 * 503 + 2), 1503u);
  EXPECT_EQ(be::load16(bytes.data() + 64 + 8 * 503 + 6), 3u);

  infos.push_back(HotInfo{504, 1, 1});
  SampleDataWrite writer(dir("a") + "/other");
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { writer.flush(16, 0, infos, true); }),
              Says("Too many hot info[505]"));
}

TEST_F(SampleIndexTest, DamagedFilesAreRefusedBeforeTheirCountsAreTrusted) {
  auto index = freshIndex(9);
  for (uint32_t i = 0; i < 8; ++i) addGolden(*index, i, 1);
  index->flush({}, newDir("b"));
  const std::string good = readFile(samplePath("b"));

  // A count beyond the file's records: refused before anything is sized from it.
  rewriteHeader(samplePath("b"), [](char* h) { be::store32(h + 8, 0x7FFFFFFF); });
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { SampleIndex(dir("b"), 9); }),
              Says("failed to read, recNum[2147483647][" + samplePath("b") + "]"));

  writeFile(samplePath("b"), good);
  DedupEngine::testing::writeFile(samplePath("b"), good.substr(0, 4096) + "X" + good.substr(4097));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { SampleIndex(dir("b"), 9); }),
              Says("Wrong sample index record crc[" + samplePath("b") + "]"));

  writeFile(samplePath("b"), good);
  rewriteHeader(samplePath("b"), [](char* h) { be::store32(h + 20, 9); });
  EXPECT_THROW(SampleIndex(dir("b"), 9), ex::DataCorrupt);

  // The limit is computed in 64 bits; one the hash cannot hold is refused.
  writeFile(samplePath("b"), good);
  EXPECT_THROW(SampleIndex(dir("b"), 0xFFFFFFFFu), ex::InvalidArgument);
  EXPECT_THROW(SampleIndex(dir("a"), 1), ex::InvalidArgument);
}

TEST_F(SampleIndexTest, RehashMovesToTheNextPairWhenKeysCollide) {
  auto index = freshIndex(1024);
  EXPECT_EQ(index->hashFunc(), (std::pair<uint8_t, uint8_t>{0, 4})) << "the first build used (0, 3)";
  DebugLog log;
  // Equal in bytes 0-5, the keys share both slots of the pair (0, 3) but not of (0, 4).
  for (uint8_t last = 1; last <= 3; ++last) {
    SampleKey key{1, 2, 3, 4, 5, 6, last, last, last, last};
    index->add(key.data(), ChunkAddress(1, last, 0), 1);
  }
  EXPECT_EQ(index->hashFunc(), (std::pair<uint8_t, uint8_t>{0, 5}));
  EXPECT_EQ(log.grep("rehash[0][4]").size(), 1u);
  for (uint8_t last = 1; last <= 3; ++last) {
    SampleKey key{1, 2, 3, 4, 5, 6, last, last, last, last};
    EXPECT_TRUE(index->getSampleIndexRead().find(key.data()).first);
  }
}

TEST_F(SampleIndexTest, RehashFailsWhenNoPairSeparatesTheKeys) {
  auto index = freshIndex(1024);
  // Equal in every byte the hash functions read: only byte 9 differs.
  for (uint8_t last = 1; last <= 2; ++last) {
    SampleKey key{1, 2, 3, 4, 5, 6, 7, 8, 9, last};
    index->add(key.data(), ChunkAddress(1, last, 0), 1);
  }
  SampleKey third{1, 2, 3, 4, 5, 6, 7, 8, 9, 3};
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { index->add(third.data(), ChunkAddress(1, 3, 0), 1); }),
              Says("failed to rehash sample index"));
  EXPECT_THROW(index->rehash(index->hashFunc()), dex::DedupException);
}

TEST_F(SampleIndexTest, PopularityVotesNeedTheRecordedBucket) {
  auto index = freshIndex(1024);
  addGolden(*index, 3, 1);
  index->flush({}, newDir("b"));
  EXPECT_FALSE(index->data().isDirty());
  EXPECT_FALSE(index->addPopular(goldenKey(3).data(), goldenAddress(4).getAddrID()));
  EXPECT_FALSE(index->addPopular(goldenKey(4).data(), goldenAddress(4).getAddrID()));
  EXPECT_FALSE(index->data().isDirty());
  EXPECT_TRUE(index->addPopular(goldenKey(3).data(), goldenAddress(3).getAddrID()));
  EXPECT_EQ(index->data().record(0).getPopular(), 1u);
  EXPECT_TRUE(index->data().isDirty());
  index->flush({}, newDir("c"));
}

TEST_F(SampleIndexTest, UnwrittenChangesAreReportedWhenTheDataGoes) {
  DebugLog log;
  {
    auto index = freshIndex(1024);
    addGolden(*index, 3, 1);
  }
  EXPECT_EQ(log.grep("destruct sample index data without flush to disk").size(), 1u);
}

TEST_F(SampleIndexTest, ReadViewKeepsTheHashItWasMadeWith) {
  auto index = freshIndex(1024);
  addGolden(*index, 1, 1);
  const auto view = index->getSampleIndexRead();
  index->rehash(index->hashFunc());
  EXPECT_NE(view.hash(), index->getSampleIndexRead().hash());
  auto batch = view.batch();
  EXPECT_TRUE(batch.find(goldenKey(1).data()).first);
  EXPECT_FALSE(batch.find(goldenKey(2).data()).first);
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { DedupEngine::SampleIndexRead(nullptr, view.data()); }),
              Says("null hash or null data"));
  index->flush({}, newDir("b"));
}

}  // namespace
