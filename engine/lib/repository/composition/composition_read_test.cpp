/*
 * Exercises CompositionRead on real compositions written by CompositionWrite into a temporary
 * directory. Most tests write plain maps as the first record, then read them in sequential or
 * random-access mode. Damage is made by patching single bytes or whole heads at logical offsets,
 * and the tests compare the error text that follows. Map counts are picked around the block size
 * of 2,048, so that block changes, the CRC comparison and cache eviction happen at known maps.
 */
#include <tolvdedup-engine/repository/composition_read.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/composition_header.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/record_head.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/composition_test_util.h>

namespace {

using DedupEngine::ChunkAddress;
using DedupEngine::ChunkMapRead;
using DedupEngine::CompositionRead;
using DedupEngine::CompositionWrite;
using DedupEngine::testing::patchLogical;
using DedupEngine::testing::plainMap;
using testing::EndsWith;
using testing::HasSubstr;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
namespace fs = std::filesystem;

// Logical offset of the first record's head; it also appears as [64] in the expected messages.
constexpr uint64_t kHead = 64;
constexpr uint64_t kChunk = 4096;

Json::Value pathAttributes(const std::string& path) {
  Json::Value attributes(Json::objectValue);
  attributes["path"] = path;
  return attributes;
}

// Logical offset of byte `byte` of map `i` of the record at kHead.
uint64_t mapByte(uint64_t i, uint64_t byte) { return kHead + 32 + 20 * i + byte; }

// All records belong to stream 3, session 5, and sub0() is the sub-file that error messages name.
// In these tests plainMap(i) stands for the single chunk i of the file, so a seek to i * kChunk
// must give plainMap(i).
class CompositionReadTest : public testing::Test {
 protected:
  tolvkit::Path root() const { return tolvkit::Path(dir_.path()); }
  std::string sub0() const { return DedupEngine::getCompositionPath(root(), 3, 5, 0).posix_str(); }

  // A first record of `count` plain maps at kHead.
  void writePlain(uint64_t count, bool suspend = false) {
    CompositionWrite writer(root(), 3, 5);
    // The 6 comes back as the second value of prepare().
    writer.start(6);
    for (uint64_t i = 0; i < count; ++i) writer.step(plainMap(i));
    if (suspend) {
      // A suspended record is left without attributes and with raw status 1.
      writer.suspend();
    } else {
      writer._end(true, pathAttributes("/plain"));
    }
  }

  tolvkit::testing::TempDir dir_;
};

TEST_F(CompositionReadTest, MapCrcIsComparedOnceTheLastBlockIsRead) {
  // One map more than a block holds: the second and last block contains map 2048 alone.
  writePlain(2049);
  {
    CompositionRead reader(root(), 3, 5, false, true);
    EXPECT_EQ(reader.prepare(kHead), std::make_tuple(uint16_t{0}, uint16_t{6}, uint64_t{2049}));
    for (uint64_t i = 0; i < 2049; ++i) ASSERT_EQ(reader.readMap(), plainMap(i));
    EXPECT_EQ(reader.readMap().getLength(), 0u);
    // Preparing again starts a new running CRC, so the same reader can check the record a second
    // time.
    reader.prepare(kHead);
    reader.readEndCheckCRC();
  }
  // Another chunk index in the first block: still a valid map, but not the bytes written.
  patchLogical(root(), 3, 5, mapByte(5, 15), "\x07");
  CompositionRead reader(root(), 3, 5, false, true);
  reader.prepare(kHead);
  // These maps all come from block 0, which holds the damage, yet none of the reads fails. Only
  // the 2,049th read loads the last block and compares the CRC.
  for (uint64_t i = 0; i < 2048; ++i) reader.readMap();
  const std::string crcError = "invalid composition record crc[" + sub0() + "][64]";
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { reader.readMap(); }), EndsWith(crcError));
  reader.prepare(kHead);
  // Here no block has been read yet, while the next case starts with block 0 already loaded; both
  // must count each block once.
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { reader.readEndCheckCRC(); }), EndsWith(crcError));
  reader.prepare(kHead);
  reader.readMap();
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { reader.readEndCheckCRC(); }), EndsWith(crcError));

  // A reader without the check takes the bytes as they are.
  CompositionRead unchecked(root(), 3, 5, false, false);
  unchecked.prepare(kHead);
  // Skips maps 0 to 4, so the next one is the patched map 5, whose chunk index now reads 7.
  for (uint64_t i = 0; i < 5; ++i) unchecked.readMap();
  EXPECT_EQ(unchecked.readMap().getAddress(), ChunkAddress(1, 1, 7));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { unchecked.readEndCheckCRC(); }),
              EndsWith("try to check composition record CRC in non-check mode"));
}

TEST_F(CompositionReadTest, RecordWithoutMapsEndsAtOnce) {
  // With no maps there is no last block to trigger the CRC comparison, so readEndCheckCRC has to
  // return without an error. The attributes then follow the head directly.
  writePlain(0);
  CompositionRead reader(root(), 3, 5, false, true);
  EXPECT_EQ(std::get<2>(reader.prepare(kHead)), 0u);
  EXPECT_EQ(reader.readMap().getLength(), 0u);
  reader.readEndCheckCRC();
  EXPECT_EQ(reader.getExtentAttr(kHead), pathAttributes("/plain"));
}

TEST_F(CompositionReadTest, SeekMapIntoAHoleGivesNothingAndReadMapTheMapAfterIt) {
  const ChunkMapRead a(0, ChunkAddress(1, 2, 0), 10, 0, false);
  // Five chunks with one repeat cover ten, up to where c begins; chunks 10 to 19 belong to no map.
  const ChunkMapRead b(20 * kChunk, ChunkAddress(1, 3, 0), 5, 1, false);  // [20, 30)
  const ChunkMapRead c(30 * kChunk, 1, false);
  {
    CompositionWrite writer(root(), 3, 5);
    writer.start(0);
    for (const auto& map : {a, b, c}) writer.step(map);
    writer._end(true, pathAttributes("/holes"));
  }
  // The three maps share one block, so a sequential reader can do all of these seeks too.
  for (bool random : {true, false}) {
    CompositionRead reader(root(), 3, 5, random, false);
    reader.prepare(kHead);
    // An offset inside a chunk is accepted: byte 7 of chunk 5 lies in a.
    EXPECT_EQ(reader.seekMap(5 * kChunk + 7), a) << random;
    EXPECT_EQ(reader.seekMap(15 * kChunk).getLength(), 0u) << random;
    EXPECT_EQ(reader.readMap(), b) << random;
    // The last byte of b. The map was already handed out by readMap, but going back inside the
    // current block is allowed.
    EXPECT_EQ(reader.seekMap(29 * kChunk + 4095), b) << random;
    EXPECT_EQ(reader.readMap(), c) << random;
    // Chunk 31 is past c, the last map, so the read that follows finds nothing either.
    EXPECT_EQ(reader.seekMap(31 * kChunk).getLength(), 0u) << random;
    EXPECT_EQ(reader.readMap().getLength(), 0u) << random;
  }
}

TEST_F(CompositionReadTest, SequentialReadersNeverJumpBack) {
  // Three blocks: maps 0-2047, 2048-4095 and the ten from 4096 to 4105.
  writePlain(2 * 2048 + 10);
  CompositionRead sequential(root(), 3, 5, false, false);
  sequential.prepare(kHead);
  EXPECT_EQ(sequential.seekMap(3000 * kChunk), plainMap(3000));  // reads blocks 0 and 1
  EXPECT_EQ(sequential.readMap(), plainMap(3001));
  // Chunk 10 is in block 0 while the reader holds block 1, and a sequential reader has kept no
  // earlier block.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { sequential.seekMap(10 * kChunk); }),
              EndsWith("try to jump in sequential read mode"));
  // prepare() is the way back to block 0 for a sequential reader; the seek then passes through all
  // three blocks.
  sequential.prepare(kHead);
  EXPECT_EQ(sequential.seekMap(4100 * kChunk), plainMap(4100));
  EXPECT_EQ(sequential.readMap(), plainMap(4101));

  CompositionRead random(root(), 3, 5, true, false);
  random.prepare(kHead);
  // Goes to block 2 first, then back to blocks 0 and 1, the order a sequential reader refuses.
  EXPECT_EQ(random.seekMap(4100 * kChunk), plainMap(4100));
  EXPECT_EQ(random.seekMap(10 * kChunk), plainMap(10));
  EXPECT_EQ(random.readMap(), plainMap(11));
  EXPECT_EQ(random.seekMap(3000 * kChunk), plainMap(3000));
}

TEST_F(CompositionReadTest, RewindRestartsTheRecord) {
  writePlain(2100);
  CompositionRead reader(root(), 3, 5, false, true);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { reader.rewind(); }),
              EndsWith("rewind composition before prepare()"));
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { reader.readMap(); }),
              EndsWith("read composition before prepare()"));
  reader.prepare(kHead);
  // Reads two maps into the second and last block, so the CRC has been compared once before the
  // rewind.
  for (int i = 0; i < 2050; ++i) reader.readMap();
  reader.rewind();
  EXPECT_EQ(reader.readMap(), plainMap(0));
  // Passes only if rewind also restarted the running CRC; otherwise the blocks read earlier would
  // be counted twice.
  reader.readEndCheckCRC();

  CompositionRead random(root(), 3, 5, true, false);
  random.prepare(kHead);
  // Map 2090 is in block 1, so the rewind has to change blocks and not just the index.
  random.seekMap(2090 * kChunk);
  random.rewind();
  EXPECT_EQ(random.readMap(), plainMap(0));
}

TEST_F(CompositionReadTest, BlockCacheEvictsTheLeastRecentlyUsedBlock) {
  // Two blocks more than the cache holds.
  constexpr uint64_t kBlocks = 130;
  writePlain(kBlocks * 2048);
  const auto first = [](uint64_t block) { return block * 2048 * kChunk; };
  CompositionRead reader(root(), 3, 5, true, false);
  reader.prepare(kHead);
  // Fills the cache exactly, with block 0 as the oldest entry.
  for (uint64_t b = 0; b < 128; ++b) ASSERT_EQ(reader.seekMap(first(b)), plainMap(b * 2048));

  // 128 blocks are held: a change on disk is not seen while block 0 stays cached.
  patchLogical(root(), 3, 5, mapByte(0, 15), "\x07");
  // This hit also makes block 0 the most recently used, so the loop below has to touch blocks 1 to
  // 127 before it is the oldest again.
  EXPECT_EQ(reader.seekMap(first(0)).getAddress(), ChunkAddress(1, 1, 0));
  for (uint64_t b = 1; b < 128; ++b) reader.seekMap(first(b));              // block 0 is now the oldest
  reader.seekMap(first(128));                                               // the 129th block evicts it
  EXPECT_EQ(reader.seekMap(first(0)).getAddress(), ChunkAddress(1, 1, 7));  // read again

  // Block 1 went next; read again, it must end where it ended before.
  patchLogical(root(), 3, 5, mapByte(4095, 19), "\x01");
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { reader.seekMap(first(1)); }),
              EndsWith("ChunkMap offset mismatch[" + std::to_string(4096 * kChunk) + "][" +
                       std::to_string(4097 * kChunk) + "]"));
}

TEST_F(CompositionReadTest, ExtentAttributesOfCompleteRecordsOnly) {
  writePlain(3, true);
  CompositionRead reader(root(), 3, 5, true, false);
  // Preparing a suspended record works and reports its raw status; only the attributes are
  // refused.
  EXPECT_EQ(std::get<0>(reader.prepare(kHead)), 1);
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { reader.getExtentAttr(kHead); }),
              EndsWith("Try to get extent attribute of a incomplete file[64]"));

  // The same head marked complete, without attributes.
  const DedupEngine::RecordHead suspended = [&] {
    DedupEngine::CompositionFile file(root(), 3, 5);
    return DedupEngine::RecordHead(1, kHead, file, 0);
  }();
  const DedupEngine::RecordHead complete(DedupEngine::CompositionStatus::Complete, 6, 3, suspended.getMapCrc(), 0, 0);
  // Replaces the 32-byte head and leaves the maps alone. The open reader sees the change because
  // getExtentAttr reads the head on each call.
  patchLogical(root(), 3, 5, kHead, std::string(reinterpret_cast<const char*>(complete.data()), 32));
  EXPECT_TRUE(reader.getExtentAttr(kHead).isNull());
}

TEST_F(CompositionReadTest, DamagedAttributesAreRefused) {
  writePlain(2);
  CompositionRead reader(root(), 3, 5, false, false);
  EXPECT_EQ(reader.getExtentAttr(kHead), pathAttributes("/plain"));
  // With two maps the attributes begin at mapByte(2, 0), so byte 9 is the slash of the path. The
  // text stays valid JSON, and only the CRC can show the damage.
  patchLogical(root(), 3, 5, mapByte(2, 9), "q");  // inside {"path":"/plain"}
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { reader.getExtentAttr(kHead); }),
              EndsWith("Invalid extent attribute[" + sub0() + "][64]"));
}

// Heads whose CRC matches but whose map count or attribute length reaches past the
// composition are corrupt before anything is sized by them.
TEST_F(CompositionReadTest, LengthsBeyondTheCompositionAreCorrupt) {
  writePlain(3);
  const DedupEngine::RecordHead written = [&] {
    DedupEngine::CompositionFile file(root(), 3, 5);
    return DedupEngine::RecordHead(1, kHead, file, 0);
  }();
  struct Case {
    uint64_t count;
    uint32_t attrLen;
    const char* message;
  };
  // 2^40 maps of 20 bytes make 20 TiB, which fits the logical space but not the file. UINT64_MAX /
  // 20 maps fail earlier, in the overflow check. The last two cases keep the true count of 3, so
  // the maps pass and the attribute length is what fails.
  const Case cases[] = {
      {uint64_t{1} << 40, written.getAttrLen(), "composition record maps beyond the file"},
      {UINT64_MAX / 20, written.getAttrLen(), "composition record map count beyond the logical space"},
      {3, 1u << 20, "composition record attributes beyond the file"},
      {3, 0xFFFFFFF0u, "composition record attributes beyond the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + std::to_string(c.count));
    const DedupEngine::RecordHead damaged(DedupEngine::CompositionStatus::Complete, 6, c.count, written.getMapCrc(),
                                          c.attrLen, written.getAttrCrc());
    patchLogical(root(), 3, 5, kHead, std::string(reinterpret_cast<const char*>(damaged.data()), 32));
    for (const bool randomAccess : {true, false}) {
      // The CRC check is on for the sequential reader only, as the two modes exclude each other.
      CompositionRead reader(root(), 3, 5, randomAccess, !randomAccess);
      // prepare() checks the maps but not the attributes, so it is expected to fail only for a
      // wrong count; getExtentAttr checks both.
      if (c.count != 3) {
        EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { reader.prepare(kHead); }), HasSubstr(c.message));
      }
      EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { reader.getExtentAttr(kHead); }), HasSubstr(c.message));
    }
  }
}

TEST_F(CompositionReadTest, OpeningChecksModesAndTheFormatMajor) {
  writePlain(1);
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { CompositionRead(root(), 3, 5, true, true); }),
              EndsWith("Not support check chunk map crc in random access mode"));
  CompositionRead reader(root(), 3, 5, true, false);
  EXPECT_EQ(reader.getStreamID(), 3);
  EXPECT_EQ(reader.getSessID(), 5u);
  EXPECT_EQ(reader.getPath().posix_str(), sub0());

  DedupEngine::IndexHeader old(DedupEngine::COMPOSITION_MAGIC, 0, 0);
  char size[4];
  DedupEngine::be::store32(size, 1u << 24);
  old.set(8, size, 4);
  // Overwrites the header with one of major 0 and leaves the record as it was, so the refusal
  // comes from the header alone.
  patchLogical(root(), 3, 5, 0, std::string(old.output(), 64));
  EXPECT_THAT(raisedMessage<dex::NotSupportOlderVersion>([&] { CompositionRead(root(), 3, 5, false, false); }),
              EndsWith("Not support old composition[0]"));
}

TEST_F(CompositionReadTest, FallbackFormCopiesFromTheRepository) {
  writePlain(4);
  const tolvkit::Path area(dir_.file("area"));
  // The area starts as an empty directory, so the maps read below can only come from the
  // repository root given as fallback.
  fs::create_directories(area.posix_str());
  CompositionRead reader(area, 3, 5, root());
  reader.prepare(kHead);
  EXPECT_EQ(reader.seekMap(2 * kChunk), plainMap(2));
  // The sub-file now exists in the area too and equals the repository's byte for byte, not just in
  // the maps that were read.
  EXPECT_EQ(tolvkit::testing::readFile(DedupEngine::getCompositionPath(area, 3, 5, 0).posix_str()),
            tolvkit::testing::readFile(sub0()));
}

}  // namespace
