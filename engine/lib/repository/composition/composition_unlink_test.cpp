#include <tolvdedup-engine/repository/composition_unlink.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/composition_recover.h>
#include <tolvdedup-engine/repository/composition_traverse.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/extent_ref.h>
#include <tolvdedup-engine/repository/extent_ref_table.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/composition_test_util.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;

// (pool, bucket id, extent index)
using Extent = std::tuple<uint8_t, uint64_t, uint16_t>;

uint64_t bucketAddr(uint8_t pool, uint64_t bucket) { return uint64_t{pool} << 40 | bucket; }

bool isEmpty(const StreamSet& set) {
  for (unsigned p = 0; p < StreamSet::POOLS; ++p) {
    if (set[static_cast<uint8_t>(p)].any()) return false;
  }
  return true;
}

ChunkMapRead addressMap(uint64_t chunk, uint8_t pool, uint64_t bucket, uint16_t index, uint16_t count) {
  return ChunkMapRead(chunk * CHUNK_SIZE, ChunkAddress(pool, bucket, index), count, 0, false);
}
ChunkMapRead zeroMap(uint64_t chunk, uint32_t count) { return ChunkMapRead(chunk * CHUNK_SIZE, count, false); }

// The extents the address maps touch, worked out apart from the code under test.
std::set<Extent> extentsOf(const std::vector<ChunkMapRead>& maps) {
  std::set<Extent> extents;
  for (const ChunkMapRead& map : maps) {
    if (map.isZeroMap()) continue;
    const ChunkAddress first = map.getAddress();
    for (uint32_t i = 0; i < map.getLength(); ++i) {
      extents.insert({first.getPoolID(), first.getBucketID(), static_cast<uint16_t>((first.getChunkIdx() + i) / 32)});
    }
  }
  return extents;
}

class CompositionUnlinkTest : public ::testing::Test {
 protected:
  CompositionUnlinkTest() {
    fs::create_directories(Repository::getRepoPath(root()).posix_str());
    create_repo_filedir_basic(Repository::getRepoPath(root()));
    createWriteRepository(root(), false, true);
    createUnlinkRepository(root());
  }

  tolvkit::Path root() const { return tolvkit::Path(dir_.file("repo")); }
  tolvkit::Path comp() const { return Repository::getCompPath(root()); }
  tolvkit::Path pool() const { return Repository::getPoolPath(root()); }
  tolvkit::Path unlinkPool() const { return Repository::getPoolUnlinkPath(root()); }

  // Backs up one composition the way the pipeline does: a record per file, its extents
  // counted once per record and the reference tables committed into the repository.
  std::vector<CompAddress> backup(uint8_t stream, uint64_t session,
                                  const std::vector<std::vector<ChunkMapRead>>& files) {
    std::vector<CompAddress> addresses;
    CompositionWrite writer(comp(), stream, session);
    ExtentRefWrite refs(pool(), Repository::getPoolWritePath(root()));
    for (const std::vector<ChunkMapRead>& maps : files) {
      addresses.push_back({stream, session, writer.start(0)});
      refs.begin(stream);
      for (const ChunkMapRead& map : maps) {
        writer.step(map);
        refs.setChunkMap(stream, map);
      }
      for (const Extent& extent : extentsOf(maps)) ++expected_[extent];
      refs.end(stream);
      Json::Value attributes(Json::objectValue);
      attributes["file"] = Json::UInt64(addresses.size());
      writer._end(true, attributes);
      records_[addresses.back()] = maps;
    }
    std::list<FileMoved> moves;
    refs.flush(true).getFileMoved(pool(), Repository::getPoolWritePath(root()), moves);
    for (const FileMoved& move : moves) moveFile(move, false);
    return addresses;
  }

  static uint32_t countIn(const tolvkit::Path& pool, const Extent& extent) {
    const auto& [p, bucket, index] = extent;
    return ExtentRefRead(pool).getCount(makeExtentAddress(p, bucket, index));
  }

  std::vector<std::string> unlinkPoolFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(unlinkPool().posix_str())) {
      if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), unlinkPool().posix_str()).string());
    }
    return files;
  }

  tolvkit::testing::TempDir dir_;
  std::map<Extent, uint32_t> expected_;  // references per extent after the backups
  std::map<CompAddress, std::vector<ChunkMapRead>> records_;
};

TEST_F(CompositionUnlinkTest, DeletedRecordsLoseOneReferencePerExtentTheyUse) {
  const std::vector<CompAddress> first =
      backup(1, 5,
             {
                 {addressMap(0, 1, 10, 0, 40), zeroMap(40, 8), addressMap(48, 2, 3, 64, 1)},
                 {addressMap(0, 1, 10, 32, 8), addressMap(8, 1, 11, 0, 32), addressMap(40, 1, 10, 33, 2)},
                 {zeroMap(0, 100)},
             });
  const std::vector<CompAddress> second = backup(1, 6, {{addressMap(0, 1, 11, 0, 32), addressMap(32, 1, 2000, 0, 1)}});
  const std::vector<CompAddress> kept = backup(2, 5, {{addressMap(0, 1, 10, 0, 1)}});
  // Enough records for all eight workers, each with its own bucket and one shared extent.
  std::vector<std::vector<ChunkMapRead>> many;
  for (uint16_t r = 0; r < 24; ++r) many.push_back({addressMap(0, 3, 100 + r, 0, 256), addressMap(256, 3, 99, 5, 1)});
  const std::vector<CompAddress> bulk = backup(3, 9, many);
  backup(3, 10, {{addressMap(0, 3, 99, 5, 1)}});

  std::vector<CompAddress> deleted = first;
  deleted.insert(deleted.end(), second.begin(), second.end());
  deleted.insert(deleted.end(), bulk.begin(), bulk.end());
  std::map<Extent, uint32_t> remaining = expected_;
  std::set<Extent> touched;
  for (const CompAddress& address : deleted) {
    for (const Extent& extent : extentsOf(records_[address])) {
      --remaining[extent];
      touched.insert(extent);
    }
  }

  const auto [zero, groups] = unlinkByComposition(root(), deleted, true, false);

  EXPECT_EQ(groups, (std::set<GroupID>{GroupID(1, 0), GroupID(1, 1024), GroupID(2, 0), GroupID(3, 0)}));
  EXPECT_EQ(unlinkPoolFiles().size(), groups.size());
  for (const GroupID& group : groups) EXPECT_TRUE(fs::exists(getRefTablePath(unlinkPool(), group).posix_str()));
  for (const Extent& extent : touched) {
    const auto& [p, bucket, index] = extent;
    // The unlink area holds the new counts; the repository's tables are untouched.
    EXPECT_EQ(countIn(unlinkPool(), extent), remaining[extent]) << int{p} << "/" << bucket << "/" << index;
    EXPECT_EQ(countIn(pool(), extent), expected_[extent]);
    EXPECT_EQ(zero.test(bucketAddr(p, bucket), index), remaining[extent] == 0);
  }
  EXPECT_EQ(remaining[Extent(1, 10, 0)], 1u);
  EXPECT_EQ(remaining[Extent(3, 99, 0)], 1u);
  // Nothing but touched extents at zero: (1,10,1), (2,3,2), (1,11,0), (1,2000,0) and
  // the eight extents of each bulk bucket.
  uint64_t zeroCount = 0;
  for (unsigned p = 0; p < 256; ++p) zeroCount += zero[static_cast<uint8_t>(p)].count();
  EXPECT_EQ(zeroCount, 4u + 24 * 8);

  // What is left of the unlinked extents: whole buckets, and extents of buckets still in use.
  const auto [extents, buckets] = extractDeletedSets(unlinkPool(), zero);
  EXPECT_TRUE(extents.test(bucketAddr(1, 10), 1));
  EXPECT_EQ(extents[1].count(), 1u);
  EXPECT_EQ(extents[3].count(), 0u);
  EXPECT_EQ(buckets[1].count(), 2u);
  EXPECT_TRUE(buckets[1].test(11) && buckets[1].test(2000));
  EXPECT_EQ(buckets[2].count(), 1u);
  EXPECT_TRUE(buckets[2].test(3));
  EXPECT_EQ(buckets[3].count(), 24u);
  EXPECT_TRUE(buckets[3].test(100) && buckets[3].test(123));
}

TEST_F(CompositionUnlinkTest, AnAddressListedTwiceIsRefusedBeforeAnyTableIsWritten) {
  const std::vector<CompAddress> addresses = backup(1, 5, {{addressMap(0, 1, 10, 0, 1)}, {addressMap(0, 1, 10, 0, 1)}});
  const std::vector<CompAddress> twice = {addresses[0], addresses[1], addresses[0]};
  const std::string expected =
      "same composition address been execute twice: streamID:[1], sessionID:[5], compOffset:[" +
      std::to_string(addresses[0].offset) + "]";
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { unlinkByComposition(root(), twice, true, false); }),
              EndsWith(expected));
  EXPECT_TRUE(unlinkPoolFiles().empty());
}

TEST_F(CompositionUnlinkTest, ZeroMapsSubtractNothing) {
  const std::vector<CompAddress> addresses = backup(1, 5, {{zeroMap(0, 5), zeroMap(5, 300)}});
  const auto [zero, groups] = unlinkByComposition(root(), addresses, true, false);
  EXPECT_TRUE(groups.empty());
  EXPECT_TRUE(isEmpty(zero));
  EXPECT_TRUE(unlinkPoolFiles().empty());
}

TEST_F(CompositionUnlinkTest, ADamagedRecordStopsTheUnlinkUntilItIsRecovered) {
  const std::vector<CompAddress> addresses =
      backup(1, 5, {{addressMap(0, 1, 10, 0, 1)}, {addressMap(0, 1, 10, 64, 1), addressMap(1, 1, 12, 0, 1)}});
  const uint64_t byte = addresses[1].offset + RecordHead::SIZE + 20 + 15;  // second map's chunk index
  const std::string intact = testing::readComposition(comp(), 1, 5);
  testing::patchLogical(comp(), 1, 5, byte, std::string(1, static_cast<char>(intact[byte] ^ 0x01)));

  EXPECT_THROW(unlinkByComposition(root(), addresses, true, false), ex::DataCorrupt);
  EXPECT_TRUE(unlinkPoolFiles().empty());

  const auto [at, length] = recoverComposition(comp(), 1, 5, addresses[1].offset);
  EXPECT_LE(at, byte);
  EXPECT_GT(at + length, byte);
  EXPECT_EQ(testing::readComposition(comp(), 1, 5), intact);
  const auto [zero, groups] = unlinkByComposition(root(), addresses, true, false);
  EXPECT_EQ(groups, std::set<GroupID>{GroupID(1, 0)});
  EXPECT_TRUE(zero.test(bucketAddr(1, 12), 0));
}

TEST_F(CompositionUnlinkTest, ExtractingNeedsTheTablesOfEveryExtent) {
  const auto [extents, buckets] = extractDeletedSets(unlinkPool(), ExtentSet());
  EXPECT_TRUE(isEmpty(extents));
  EXPECT_TRUE(isEmpty(buckets));
  // No table for the group is no proof that nothing refers to it.
  ExtentSet unknown;
  unknown.set(bucketAddr(4, 2048), 3, true);
  EXPECT_THROW(extractDeletedSets(unlinkPool(), unknown), dex::DataNotExist);
}

TEST_F(CompositionUnlinkTest, EraseChecksTheHeadAndKeepsTheBytes) {
  const std::vector<CompAddress> addresses = backup(1, 5, {{addressMap(0, 1, 10, 0, 1)}, {zeroMap(0, 2)}});
  const std::string before = testing::readComposition(comp(), 1, 5);
  {
    CompositionUnlink unlink(comp(), 1, 5);
    unlink.erase(addresses[1].offset);
    unlink.erase(addresses[0].offset);
    EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { unlink.erase(addresses[0].offset + 1); }),
                HasSubstr("invalid composition record head magic["));
  }
  EXPECT_EQ(testing::readComposition(comp(), 1, 5), before);
  EXPECT_THROW(CompositionUnlink(comp(), 1, 6), ex::Exception);
}

TEST_F(CompositionUnlinkTest, RootsFromOutsideAreChecked) {
  const std::vector<std::string> refused = {"", "..", "/repo/../etc", "repo/..", std::string("/repo\0x", 7)};
  for (const std::string& text : refused) {
    const tolvkit::Path bad(text);
    const std::vector<std::function<void()>> calls = {
        [&] { unlinkByComposition(bad, {}, true, false); },
        [&] { extractDeletedSets(bad, ExtentSet()); },
        [&] { CompositionUnlink(bad, 1, 5); },
        [&] { traverseComposition(bad); },
        [&] { recoverComposition(bad, 1, 5, 64); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_THAT(raisedMessage<ex::InvalidArgument>(calls[i]), HasSubstr("Invalid unlink path[")) << i << " " << text;
    }
  }
  // Dots inside a name are no parent element.
  fs::create_directory(dir_.file("a..b"));
  EXPECT_TRUE(traverseComposition(tolvkit::Path(dir_.file("a..b"))).empty());
}

}  // namespace
}  // namespace DedupEngine
