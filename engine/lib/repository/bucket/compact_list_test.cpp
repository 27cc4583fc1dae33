// korvi-build: own-unit (its file-local helpers share names with other test files of the program)
// Compaction lists: the joined file against compact_list_golden.py, the empty layout,
// record order and encodings, reading back through getCompactListContent, the group
// list, and refusals of damaged files and the all-ones sequence id.
#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include <tolvkit/checksum/crc32.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/repository/compact_list.h>
#include <tolvdedup-engine/util/big_endian.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/stream_set.h>

#include <tolvdedup-engine/testing/repo_test_util.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
namespace fs = std::filesystem;
using testing::golden;
using testing::readFile;
using testing::Says;
using testing::writeFile;
using tolvkit::testing::raisedMessage;
using Records = std::list<CompositionListRecordConstructParameters>;

// All eight bytes differ, so a wrong byte order or a shifted offset changes the value read back.
constexpr uint64_t kSequenceID = 0x0A0B0C0D0E0F1011ULL;
// Refused as a sequence id but valid as a record value: the first entry of kRecords stores it.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// The content of compact_list_golden.py.
const Records kRecords = {{{3, 0x1122334455667788ULL, 4096}, kAllOnes}, {{255, 1, 0}, 42}};

// These buckets, goldenExtents() and kRecords together must stay equal to what
// compact_list_small.bin holds, or the byte comparison fails.
BucketSet goldenBuckets() {
  BucketSet buckets;
  buckets[2].set(1, true);  // set out of order: the walk decides the order
  buckets[0].set(9, true);
  buckets[0].set(7, true);
  return buckets;
}

ExtentSet goldenExtents() {
  ExtentSet extents;
  // The first argument carries the pool above bit 40, so this is extent 3 of bucket 5 in pool 1.
  // Pool 0 is set afterwards and still has to come out first.
  extents.set(uint64_t{1} << 40 | 5, 3, true);
  // 255 is the highest index that fits in the eight extent bits of a set position.
  extents.set(2, 255, true);
  return extents;
}

// Leaves the iterator at its end, so a second call returns nothing until resetToBegin().
template <class Iterator>
std::vector<uint64_t> values(Iterator& it) {
  std::vector<uint64_t> out;
  for (; !it.isEnd(); it.advance()) out.push_back(it.value());
  return out;
}

Records records(CompositionListIterator& it) {
  Records out;
  for (; !it.isEnd(); it.advance()) {
    // address() decodes the three fields on its own, apart from the single accessors, so the two
    // ways are compared on every record.
    EXPECT_EQ(it.address(), (CompAddress{it.streamId(), it.sessionId(), it.offset()}));
    out.push_back(it.record());
  }
  return out;
}

// Rewrites a header's bytes [offset, offset + bytes) and its CRC.
void patchHeader(std::string& file, size_t headerPos, size_t offset, const std::string& bytes) {
  // Replaces as many bytes as it inserts, so nothing behind the field moves.
  file.replace(headerPos + offset, bytes.size(), bytes);
  char crc[4];
  // The header CRC covers bytes 0 to 59 and sits in the last four of the 64. Renewing it lets a
  // changed header pass the CRC check, so the test reaches the check behind it.
  be::store32(crc, crc32(0, file.data() + headerPos, 60));
  file.replace(headerPos + 60, 4, crc, 4);
}

// GoogleTest builds a new fixture for every test, so each one works in a temporary directory of
// its own and the fixed file names cannot collide.
class CompactListTest : public ::testing::Test {
 protected:
  tolvkit::Path path(const std::string& name) const { return tolvkit::Path(dir_.file(name)); }

  // Writes the lists of one run and returns the joined file's path.
  tolvkit::Path writeCompactList(const BucketSet& buckets, const ExtentSet& extents, const Records& comps,
                                 uint64_t sequenceID = kSequenceID) {
    CompactListWrite writer(path("unused_bucket.tmp"), path("unused_extent.tmp"), path("unused_composition.tmp"),
                            path("compact_list"), sequenceID);
    writer.addUnusedBucket(buckets);
    writer.addUnusedExtent(extents);
    writer.addUnusedCompositionRecord(comps);
    writer.flush();
    return path("compact_list");
  }

  tolvkit::testing::TempDir dir_;
};

// Three 64-byte headers and no records make 192 bytes, with a list starting at 0, 64 and 128.
TEST_F(CompactListTest, EmptyListsJoinToThreeBareHeaders) {
  const tolvkit::Path file = writeCompactList(BucketSet(), ExtentSet(), {});
  const std::string bytes = readFile(file.posix_str());
  ASSERT_EQ(bytes.size(), 192u);
  EXPECT_EQ(bytes.substr(0, 4), "deBt");
  EXPECT_EQ(bytes.substr(64, 4), "deeT");
  EXPECT_EQ(bytes.substr(128, 4), "CpSL");
  for (size_t header : {0, 64, 128}) {
    // Bytes 8 to 15 of a header hold the record count, which getCompactListContent uses to find
    // the next list.
    EXPECT_EQ(be::load64(bytes.data() + header + 8), 0u) << header;
    EXPECT_EQ(be::load32(bytes.data() + header + 16), 0u) << header;  // CRC of no bytes
  }
  EXPECT_EQ(be::load64(bytes.data() + 128 + 20), kSequenceID);

  const CompactListContent content = CompactListRead::getCompactListContent(file);
  EXPECT_TRUE(content.bucketList->isEnd());
  EXPECT_TRUE(content.extentList->isEnd());
  EXPECT_TRUE(content.compositionList->isEnd());
  EXPECT_EQ(content.compactListSequenceID, kSequenceID);
}

TEST_F(CompactListTest, JoinedFileMatchesTheGoldenBytesAndKeepsTheListFiles) {
  const tolvkit::Path file = writeCompactList(goldenBuckets(), goldenExtents(), kRecords);
  const std::string joined = readFile(file.posix_str());
  EXPECT_EQ(joined, golden("compact_list_small.bin"));
  // 3 buckets and 2 extents put the composition list at 128 + 24 + 16.
  EXPECT_EQ(joined.substr(168, 4), "CpSL");
  // Each part is its own list file byte for byte.
  EXPECT_EQ(readFile(path("unused_bucket.tmp").posix_str()), joined.substr(0, 88));
  // Three buckets end the first part at 64 + 24 = 88, and the extent part takes 64 + 16 = 80 bytes
  // more.
  EXPECT_EQ(readFile(path("unused_extent.tmp").posix_str()), joined.substr(88, 80));
  EXPECT_EQ(readFile(path("unused_composition.tmp").posix_str()), joined.substr(168));
}

TEST_F(CompactListTest, ContentReadsBackInOrderAndRewinds) {
  const tolvkit::Path file = writeCompactList(goldenBuckets(), goldenExtents(), kRecords);
  const CompactListContent content = CompactListRead::getCompactListContent(file);
  // Ascending by pool and then by bucket, although pool 2 was filled first and 9 was set before 7.
  const std::vector<uint64_t> buckets = {7, 9, uint64_t{2} << 40 | 1};
  const std::vector<uint64_t> extents = {2ULL << 16 | 255, 1ULL << 56 | 5ULL << 16 | 3};
  EXPECT_EQ(values(*content.bucketList), buckets);
  EXPECT_EQ(values(*content.extentList), extents);
  EXPECT_EQ(records(*content.compositionList), kRecords);
  EXPECT_EQ(content.compactListSequenceID, kSequenceID);
  EXPECT_EQ(content.compositionList->getCompactListSequenceID(), kSequenceID);

  // The extent and composition iterators must go back to their own list at 88 and 168, not to the
  // start of the file.
  content.bucketList->resetToBegin();
  content.extentList->resetToBegin();
  content.compositionList->resetToBegin();
  EXPECT_EQ(values(*content.bucketList), buckets);
  EXPECT_EQ(values(*content.extentList), extents);
  EXPECT_EQ(records(*content.compositionList), kRecords);
  // The second walk has left this iterator at its end, and a further advance() raises instead of
  // staying there.
  EXPECT_THAT(raisedMessage<ex::DedupEngine::DedupException>([&] { content.bucketList->advance(); }),
              Says("end of iterator[" + file.posix_str() + "]"));
}

TEST_F(CompactListTest, FlushReplacesALeftoverJoinedFile) {
  // The leftover is longer than the 192 bytes written next, so any part of it that survived would
  // show in the size.
  writeFile(path("compact_list").posix_str(), std::string(5000, 'x'));
  const tolvkit::Path file = writeCompactList(BucketSet(), ExtentSet(), {});
  EXPECT_EQ(testing::readFile(file.posix_str()).size(), 192u);
}

TEST_F(CompactListTest, WriterRefusesTheAllOnesSequenceIdAndExistingListFiles) {
  EXPECT_THAT(raisedMessage<ex::DedupEngine::DedupException>(
                  [&] { CompactListWrite(path("b"), path("e"), path("c"), path("compact_list"), kAllOnes); }),
              Says("Invalid compactListSequenceID value : [18446744073709551615]"));
  // The id is checked before the first list file is opened, so not even the bucket list exists.
  EXPECT_FALSE(fs::exists(path("b").posix_str()));

  writeFile(path("e").posix_str(), "old");
  EXPECT_THROW(CompactListWrite(path("b"), path("e"), path("c"), path("compact_list"), 1), ex::FileExist);
  // The refused constructor must not have truncated the file it found.
  EXPECT_EQ(readFile(path("e").posix_str()), "old");
}

// The damage in these cases has to show while the content is being opened, as no record is ever
// visited.
TEST_F(CompactListTest, DamagedFilesAreRefused) {
  const std::string good = golden("compact_list_small.bin");
  const std::string name = path("compact_list").posix_str();
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  std::string allOnes = good;
  // The composition header starts at 168 and its sequence id 20 bytes in. With the CRC renewed,
  // only the id check can refuse the file.
  patchHeader(allOnes, 168, 20, std::string(8, '\xff'));
  std::string badMagic = good;
  // The CRC is left stale here too, yet the magic is what gets reported, so the magic is checked
  // first.
  badMagic[88 + 1] = 'X';
  std::string badCrc = good;
  // Byte 30 lies behind the sequence id and outside the magic, so the CRC alone gives the change
  // away.
  badCrc[168 + 30] ^= 1;
  std::string moreExtents = good;
  // Byte 15 is the lowest byte of the extent count and raises it from 2 to 3. The composition list
  // is then looked for at 88 + 64 + 24 = 176, eight bytes too far.
  patchHeader(moreExtents, 88, 15, std::string(1, '\x03'));
  // The truncated case keeps the whole composition header, which ends at 232, but only 8 of the 50
  // bytes its two records need.
  std::vector<Case> cases = {
      {"all-ones sequence id", allOnes, "Invalid compactListSequenceID value : [18446744073709551615]"},
      {"extent header magic", badMagic, "Invalid header magic[" + name + "]"},
      {"composition header CRC", badCrc, "Invalid header crc[" + name + "]"},
      // One more extent moves the composition list onto record bytes.
      {"extent count", moreExtents, "Invalid header magic[" + name + "]"},
      {"truncated", good.substr(0, 240), "invalid file size[240], recNum[2], [" + name + "]"},
  };
  for (const Case& c : cases) {
    writeFile(name, c.bytes);
    std::string message;
    try {
      CompactListRead::getCompactListContent(path("compact_list"));
      // Matches no expected message, so a damaged file that is accepted fails its case.
      message = "<nothing raised>";
    } catch (const ex::Exception& e) {
      message = e.what();
    }
    EXPECT_THAT(message, Says(c.message)) << c.what;
  }
}

// The record CRC is compared only when the iterator reaches the end. Values handed out earlier are
// not yet verified, and a reader has to finish the list before relying on them.
TEST_F(CompactListTest, ARecordChangeIsFoundAtTheListEnd) {
  std::string bytes = golden("compact_list_small.bin");
  // The first record fills bytes 64 to 71 with its lowest byte last, and 7 ^ 1 is 6.
  bytes[64 + 7] ^= 1;  // bucket 7 reads as 6
  writeFile(path("compact_list").posix_str(), bytes);
  const CompactListContent content = CompactListRead::getCompactListContent(path("compact_list"));
  EXPECT_EQ(content.bucketList->value(), 6u);
  // Two steps lead to the second and third record without complaint; the third step passes the
  // last record and raises.
  content.bucketList->advance();
  content.bucketList->advance();
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { content.bucketList->advance(); }),
              ::testing::HasSubstr("invalid record crc[" + path("compact_list").posix_str() + "]"));
}

TEST_F(CompactListTest, GroupListReadsGroupsWithTheLowBucketBitsCleared) {
  const tolvkit::Path file = path("ext_ref_group.list");
  {
    GroupListWrite writer(file);
    writer.append(uint64_t{4} << 40 | 2048);
    writer.append(uint64_t{4} << 40 | 3071);
    writer.append(1);
    // flush() returns the number of records written.
    EXPECT_EQ(writer.flush(true), 3u);
  }
  const std::string bytes = readFile(file.posix_str());
  EXPECT_EQ(bytes.substr(0, 4), "ERgd");
  EXPECT_EQ(bytes.size(), 64u + 24u);

  GroupListIterator it(file);
  std::vector<uint64_t> groups;
  for (; !it.isEnd(); it.advance()) groups.push_back(it.group().value());
  // 3071 falls back to 2048 and 1 to 0. The repeated group stays, as the list does not remove
  // duplicates.
  EXPECT_EQ(groups, (std::vector<uint64_t>{uint64_t{4} << 40 | 2048, uint64_t{4} << 40 | 2048, 0}));
  it.resetToBegin();
  // value() still returns the addresses as stored; only group() clears bits.
  EXPECT_EQ(values(it), (std::vector<uint64_t>{uint64_t{4} << 40 | 2048, uint64_t{4} << 40 | 3071, 1}));

  // Another list kind's file is not a group list.
  { BucketListWrite(path("buckets")).flush(false); }
  // Both kinds hold plain 8-byte records, so the header magic is what tells them apart.
  EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { GroupListIterator(path("buckets")); }),
              Says("Invalid header magic[" + path("buckets").posix_str() + "]"));
}

}  // namespace
}  // namespace DedupEngine
