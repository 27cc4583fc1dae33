/*
 * Checks the redundancy trailer from writing to repair, against golden bytes and in-memory file
 * images. Most tests build a trailer with trailerOf(), place it behind its data in a string and
 * read it back through readerOf(), which stands in for a file. The byte offsets used here follow
 * the trailer layout: a 16-byte head, a 4-byte CRC per block, then parity in which even-numbered
 * blocks are XORed together and odd-numbered blocks likewise. Damage is made by changing bytes of
 * the image, while the untouched data is kept to compare with the repair.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/redundancy.h>
#include <tolvkit/checksum/crc32.h>
#include <tolvkit/testing/raised_message.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <tolvdedup-engine/testing/golden_file.h>

namespace ex = tolvkit::exception;
namespace dex = tolvkit::exception::DedupEngine;
using DedupEngine::Redundancy;
using DedupEngine::RedundancyReader;

using ::testing::HasSubstr;
using tolvkit::testing::raisedMessage;

namespace {

// The smallest block size the constructor accepts, so a few hundred bytes are enough to span many
// blocks.
constexpr uint32_t B = 128;
// Nothing is opened under this path: bytes come from the readers, and the path shows up in the
// expected messages.
const tolvkit::Path kPath("/repo/file.buk");

std::string golden(const char* name) { return DedupEngine::testing::readGolden(__FILE__, name); }

// Takes the length from size, since trailer bytes can contain zeros that would end a C string
// early.
std::string bytesOf(const Redundancy::Trailer& trailer) { return std::string(trailer.data.get(), trailer.size); }

// Reads from an in-memory file image; short at its end.
RedundancyReader readerOf(const std::string& image) {
  // The image is captured by reference, so the string must outlive the reader. In return, a change
  // made to the image later is seen by readers that already exist.
  return [&image](char* buffer, size_t length, uint64_t offset) -> size_t {
    // This test must come before the subtraction below, which is unsigned and would wrap for an
    // offset past the end.
    if (offset >= image.size()) return 0;
    // Asking for 128 bytes at offset 1300 of a 1330-byte image gives 30, the short read a real
    // file has at its end.
    const size_t n = std::min<uint64_t>(length, image.size() - offset);
    std::memcpy(buffer, image.data() + offset, n);
    return n;
  };
}

// The same length and seed give the same bytes, so a failing test can be repeated exactly.
std::string pattern(size_t length, uint32_t seed) {
  std::string data(length, '\0');
  std::mt19937 random(seed);
  for (auto& c : data) c = static_cast<char>(random());
  return data;
}

// Scans the data in a single call. The split and resume tests use this result as the reference for
// their own trailers.
Redundancy::Trailer trailerOf(const std::string& data, uint32_t block) {
  Redundancy redundancy(block);
  redundancy.scan(data.data(), data.size());
  return redundancy.flush();
}

TEST(RedundancyTest, TrailerMatchesIndependentlyWrittenBytes) {
  const std::string data = golden("trailer_data.bin");
  const Redundancy::Trailer trailer = trailerOf(data, B);
  EXPECT_EQ(bytesOf(trailer), golden("trailer_128.bin"));
  EXPECT_EQ(trailer.length, data.size());
  EXPECT_EQ(trailer.crc, crc32(0, data.data(), data.size()));
  // getSize() works out the trailer size from the data length and block size alone, so it has to
  // agree with what flush() really produced.
  EXPECT_EQ(trailer.size, Redundancy::getSize(data.size(), B));
  EXPECT_EQ(bytesOf(trailerOf("", 4096)), golden("trailer_empty_4096.bin"));
}

TEST(RedundancyTest, BlockSizeAndTrailerShapes) {
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([] { Redundancy(127); }), HasSubstr("invalid coverage[127]"));
  EXPECT_NO_THROW(Redundancy(128));

  const std::string one = pattern(B, 1);
  const auto exact = trailerOf(one, B);
  // One block gives 16 bytes of head, 4 of CRC and 128 of parity, 148 in total. Parity therefore
  // starts at byte 20.
  EXPECT_EQ(exact.size, 16u + 4 + B);
  EXPECT_EQ(bytesOf(exact).substr(20), one);  // parity of one block is the block

  const std::string plus = pattern(B + 1, 2);
  const auto plusOne = trailerOf(plus, B);
  // 129 bytes make two blocks and so two CRCs. The second parity group holds a single one-byte
  // block, and its parity is cut to that one byte instead of being padded to 128.
  EXPECT_EQ(plusOne.size, 16u + 8 + B + 1);
  // Neither group has a second block to XOR with, so the parity area, from byte 24, is a plain
  // copy of the data.
  EXPECT_EQ(bytesOf(plusOne).substr(24), plus);

  const std::string five = pattern(5 * B, 3);
  const auto fiveBlocks = trailerOf(five, B);
  // Five blocks need 5 * 4 = 20 bytes of CRCs, which puts the parity at byte 36. It stays at two
  // blocks however long the data grows.
  ASSERT_EQ(fiveBlocks.size, 16u + 20 + 2 * B);
  std::string even(B, '\0');
  std::string odd(B, '\0');
  for (size_t i = 0; i < B; ++i) {
    // Blocks 0, 2 and 4 form the even group, blocks 1 and 3 the odd one. Neighbouring blocks thus
    // fall into different groups, which is what lets damage across a block border be repaired.
    even[i] = static_cast<char>(five[i] ^ five[2 * B + i] ^ five[4 * B + i]);
    odd[i] = static_cast<char>(five[B + i] ^ five[3 * B + i]);
  }
  EXPECT_EQ(bytesOf(fiveBlocks).substr(36), even + odd);
}

TEST(RedundancyTest, AnySplitOfScanGivesTheSameTrailer) {
  const std::string data = pattern(7 * B + 55, 4);
  const std::string whole = bytesOf(trailerOf(data, B));
  std::mt19937 random(5);
  for (int round = 0; round < 50; ++round) {
    Redundancy redundancy(B);
    size_t at = 0;
    while (at < data.size()) {
      // Pieces run from 0 to 383 bytes, so empty scans, pieces inside one block and pieces
      // crossing several borders all can occur. An empty piece leaves the position unchanged and
      // the loop draws again.
      const size_t n = std::min<size_t>(data.size() - at, random() % (3 * B));
      // scan() returns the total scanned so far, not the size of this piece.
      EXPECT_EQ(redundancy.scan(data.data() + at, n), at + n);
      at += n;
    }
    EXPECT_EQ(bytesOf(redundancy.flush()), whole) << round;
    // After flush the accumulator starts over.
    redundancy.scan(data.data(), data.size());
    EXPECT_EQ(bytesOf(redundancy.flush()), whole);
  }
}

TEST(RedundancyTest, ResumeEqualsASinglePass) {
  const std::string data = pattern(5 * B / 2, 6);
  // The head is 192 bytes, one and a half blocks, so the resumed pass has to go on in the middle
  // of block 1 with the CRC and parity state it had there.
  const std::string head = data.substr(0, 3 * B / 2);
  const auto first = trailerOf(head, B);
  const std::string image = head + bytesOf(first);

  // The trailer sits directly behind the head, so its offset and the data length are both 192.
  Redundancy resumed(B, readerOf(image), head.size(), head.size(), first.crc, kPath);
  EXPECT_EQ(resumed.length(), head.size());
  resumed.scan(data.data() + head.size(), data.size() - head.size());
  // The resumed trailer must equal one made from all 320 bytes in one pass, which shows that no
  // state was lost at the break.
  EXPECT_EQ(bytesOf(resumed.flush()), bytesOf(trailerOf(data, B)));

  // The block size is fixed by the stored trailer: 128 there, so resuming with 256 is refused.
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>(
                  [&] { Redundancy(256, readerOf(image), head.size(), head.size(), first.crc, kPath); }),
              HasSubstr("Mismatch resume coverage[256]"));
}

TEST(RedundancyTest, StoredTrailerChecks) {
  const std::string data = golden("trailer_data.bin");
  const std::string trailer = golden("trailer_128.bin");
  const uint32_t crc = crc32(0, data.data(), data.size());
  // The image here is the trailer alone, hence offset 0. The calls after it change one input at a
  // time, so each refusal has a single cause.
  EXPECT_NO_THROW(Redundancy::Format(readerOf(trailer), 0, data.size(), crc, kPath));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>(
                  [&] { Redundancy::Format(readerOf(trailer), 0, data.size() + 1, crc, kPath); }),
              HasSubstr("invalid data size[678][/repo/file.buk]"));
  EXPECT_THAT(
      raisedMessage<ex::DataCorrupt>([&] { Redundancy::Format(readerOf(trailer), 0, data.size(), crc ^ 1, kPath); }),
      HasSubstr("redundancy data crc not match["));
  std::string version = trailer;
  // Byte 3 belongs to the version field. An unknown version raises its own exception type, so
  // callers can tell it from corruption.
  version[3] = 1;
  EXPECT_THROW(Redundancy::Format(readerOf(version), 0, data.size(), crc, kPath), dex::NotSupportNewerVersion);
  std::string magic = trailer;
  magic[1] = 'X';
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { Redundancy::Format(readerOf(magic), 0, data.size(), crc, kPath); }),
              HasSubstr("Invalid redundancy format[/repo/file.buk]"));
  // Short step CRCs or parity.
  for (size_t cut : {size_t{10}, size_t{20}, trailer.size() - 1}) {
    // Cutting at 10 ends inside the 16-byte head, at 20 right after the first step CRC, and the
    // last case loses one byte of parity.
    const std::string shortImage = trailer.substr(0, cut);
    EXPECT_THROW(Redundancy::Format(readerOf(shortImage), 0, data.size(), crc, kPath), ex::DataCorrupt) << cut;
  }
}

TEST(RedundancyTest, BlockSizeFromTheFileIsCheckedBeforeAllocating) {
  const std::string data = golden("trailer_data.bin");
  const uint32_t crc = crc32(0, data.data(), data.size());
  for (uint32_t stored : {0u, 1u, 127u}) {
    std::string trailer = golden("trailer_128.bin");
    // The block size is stored big endian in bytes 4 to 7. A bad value found there is DataCorrupt,
    // whereas the same value passed to the constructor is InvalidArgument.
    trailer[4] = static_cast<char>(stored >> 24);
    trailer[5] = static_cast<char>(stored >> 16);
    trailer[6] = static_cast<char>(stored >> 8);
    trailer[7] = static_cast<char>(stored);
    EXPECT_THAT(
        raisedMessage<ex::DataCorrupt>([&] { Redundancy::Format(readerOf(trailer), 0, data.size(), crc, kPath); }),
        HasSubstr("Invalid redundancy format["));
  }
  // A trailer that claims 2^40 bytes of data would need 32 GiB of step CRCs: refused
  // because the file cannot hold it, before anything is sized by it.
  std::string huge = golden("trailer_128.bin");
  // 2^40 bytes in blocks of 128 are 2^33 blocks, and 4 bytes of CRC for each make 2^35 bytes.
  const uint64_t length = 1ULL << 40;
  // Writes the length big endian into bytes 8 to 15. For i = 2 the shift is 40, so byte 10 becomes
  // 1 and the others 0. The same length is passed to Format, so the length comparison cannot be
  // what refuses it.
  for (int i = 0; i < 8; ++i) huge[8 + i] = static_cast<char>(length >> (56 - 8 * i));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { Redundancy::Format(readerOf(huge), 0, length, crc, kPath); }),
              HasSubstr("Invalid redundancy format["));
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>(
                  [&] { DedupEngine::dataRecover(length, crc, readerOf(huge), 0, readerOf(huge), 0, kPath); }),
              HasSubstr("Invalid redundancy format["));
}

// Trailers read back from a file may claim any block size; what is read and sized for
// the data never exceeds the data, and an empty trailer writes out as it was read.
TEST(RedundancyTest, LargeBlocksAndEmptyTrailersReadBack) {
  const std::string data = pattern(300, 3);
  for (const uint32_t block : {512u, 1u << 20, 1u << 31, 0xFFFFFFFFu}) {
    SCOPED_TRACE(block);
    // With one block covering all data the trailer differs only in the stored block size.
    const auto trailer = trailerOf(data, 512);
    std::string stored = bytesOf(trailer);
    for (int i = 0; i < 4; ++i) stored[4 + i] = static_cast<char>(block >> (24 - 8 * i));
    const std::string image = data + stored;
    size_t largest = 0;
    const RedundancyReader reader = readerOf(image);
    // Wraps the data reader to record the largest single request. A buffer sized by the claimed
    // block, up to 4 GiB, would show up here as a request above 300 bytes.
    const RedundancyReader counting = [&](char* buffer, size_t length, uint64_t offset) {
      largest = std::max(largest, length);
      return reader(buffer, length, offset);
    };
    const auto repair =
        DedupEngine::dataRecover(data.size(), trailer.crc, counting, 0, readerOf(image), data.size(), kPath);
    EXPECT_EQ(repair.length, 0u);
    EXPECT_LE(largest, data.size());
  }

  const auto empty = trailerOf("", 4096);
  const std::string image = bytesOf(empty);
  // Length 0 goes with CRC 0, which is the CRC-32 of no bytes.
  const Redundancy::Format readBack(readerOf(image), 0, 0, 0, kPath);
  const auto [bytes, size] = readBack.output(0);
  EXPECT_EQ(std::string(bytes.get(), size), image);
}

// Data of 10 whole blocks and a 50-byte tail with its trailer behind it.
struct Protected {
  // 1330 bytes make 11 blocks, the last one short. Damage goes into image, so data stays as the
  // reference for repairs.
  std::string data = pattern(10 * B + 50, 7);
  std::string image;
  uint32_t crc;

  Protected() {
    const auto trailer = trailerOf(data, B);
    crc = trailer.crc;
    image = data + bytesOf(trailer);
  }
  DedupEngine::RecoveredData recover() const {
    // Data and trailer are read from the same image: the data from offset 0, the trailer from
    // offset 1330.
    return DedupEngine::dataRecover(data.size(), crc, readerOf(image), 0, readerOf(image), data.size(), kPath);
  }
  // XOR with a nonzero value is sure to change the byte. Flipping the same position twice would
  // undo the damage.
  void flip(size_t at) { image[at] = static_cast<char>(image[at] ^ 0x5A); }
};

// Both bounds are inclusive. The repair is one continuous range from the first to the last damaged
// byte, so intact bytes in between are part of it.
void expectRepairs(const Protected& file, size_t from, size_t to) {
  const auto repair = file.recover();
  ASSERT_EQ(repair.offset, from);
  ASSERT_EQ(repair.length, to - from + 1);
  EXPECT_EQ(std::string(repair.bytes.get(), repair.length), file.data.substr(from, to - from + 1));
}

TEST(RedundancyRecoverTest, IntactDataNeedsNothing) {
  const Protected file;
  const auto repair = file.recover();
  EXPECT_EQ(repair.offset, 0u);
  EXPECT_EQ(repair.length, 0u);
  EXPECT_EQ(repair.bytes, nullptr);
}

TEST(RedundancyRecoverTest, RepairsDamageWithinOneParityGroup) {
  {
    Protected file;  // three bytes in block 4
    for (size_t at : {4 * B + 3, 4 * B + 40, 4 * B + 90}) file.flip(at);
    // Bytes 515 to 602, a repair of 88 bytes for three damaged ones.
    expectRepairs(file, 4 * B + 3, 4 * B + 90);
  }
  {
    Protected file;  // across the end of block 4 and the start of block 5
    // Damages bytes 630 to 649. Block 4 is in the even group and block 5 in the odd one, so each
    // group has one block to rebuild.
    for (size_t at = 5 * B - 10; at < 5 * B + 10; ++at) file.flip(at);
    expectRepairs(file, 5 * B - 10, 5 * B + 9);
  }
  {
    Protected file;  // the last, short block
    // Block 10 has 50 bytes, so byte 49 of it is the last byte of the data. The repair must end
    // there and not run on to a full block.
    file.flip(10 * B + 1);
    file.flip(10 * B + 49);
    expectRepairs(file, 10 * B + 1, 10 * B + 49);
  }
  {
    Protected file;  // the first block
    file.flip(0);
    // A one-byte repair at offset 0. It differs from the result for intact data in its length, not
    // in its offset.
    expectRepairs(file, 0, 0);
  }
}

TEST(RedundancyRecoverTest, RefusesDamageInTwoParityGroups) {
  Protected file;
  // Blocks 4 and 6 are both even and share one parity block. One XOR sum can give back one missing
  // block, not two, so recovery has to refuse.
  file.flip(4 * B + 1);
  file.flip(6 * B + 1);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { file.recover(); }),
              HasSubstr("failed to recover[/repo/file.buk], dataSize[1330], crc["));
}

TEST(RedundancyRecoverTest, DamagedStepCrcWithIntactData) {
  Protected file;
  // The CRCs follow the 16-byte head, so CRC 3 starts at 1330 + 16 + 12 = 1358.
  file.flip(file.data.size() + 16 + 4 * 3);  // step CRC 3
  const auto repair = file.recover();
  EXPECT_EQ(repair.length, 0u);
  // The offset is 640 although there is nothing to repair, so callers must judge by the length.
  EXPECT_EQ(repair.offset, 3 * B + 2 * B);  // nothing differs in blocks 3 and 4
}

TEST(RedundancyRecoverTest, ShortDataIsDataCorrupt) {
  Protected file;
  file.flip(2 * B);
  // Keeps the first 640 bytes, so the damaged block 2 is still there but the data ends early. The
  // trailer is read from the full image and stays usable.
  const std::string truncated = file.image.substr(0, 5 * B);
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] {
                DedupEngine::dataRecover(file.data.size(), file.crc, readerOf(truncated), 0, readerOf(file.image),
                                         file.data.size(), kPath);
              }),
              HasSubstr("invalid file size[/repo/file.buk]"));
}

TEST(RedundancyTest, UnflushedDataIsOnlyLogged) {
  Redundancy redundancy(B);
  redundancy.scan("abc", 3);
  redundancy.reset();
  EXPECT_EQ(redundancy.length(), 0u);
  // 16 bytes is a head with no CRCs or parity, so reset() dropped the three pending bytes
  // completely.
  EXPECT_EQ(bytesOf(redundancy.flush()).size(), 16u);
  {
    Redundancy dropped(B);
    dropped.scan("abc", 3);
  }  // destructor warns, writes nothing
}

}  // namespace
