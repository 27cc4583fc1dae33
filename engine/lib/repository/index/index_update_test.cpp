// korvi-build: own-unit (its using-directive for the engine would make gtest's namespace ambiguous in the files batched
// after it)
#include <tolvdedup-engine/repository/index_update.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tolvkit/testing/file_content.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/hot_index.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/exception.h>

#include <tolvdedup-engine/testing/index_update_fixture.h>

namespace {

using namespace DedupEngine;
using DedupEngine::testing::EndsWithText;
using DedupEngine::testing::fingerprintOf;
using DedupEngine::testing::goldenBytes;
using DedupEngine::testing::OldFormatRepository;
using tolvkit::testing::raisedMessage;
namespace dex = tolvkit::exception::DedupEngine;
namespace fs = std::filesystem;

// Each test starts from the old-format repository that the second base sets up; the updates write
// to a directory of their own beside it.
class IndexUpdateTest : public ::testing::Test, protected OldFormatRepository {
 protected:
  // Creates the directory as well, so the writers find it in place.
  tolvkit::Path out(const std::string& name) const {
    fs::create_directories(pools_.file(name));
    return tolvkit::Path(pools_.file(name));
  }
};

TEST_F(IndexUpdateTest, SampleIndexRecordsGetTheirChunksExtentIndex) {
  const tolvkit::Path dir = out("V0_2");
  updateSampleIndex(pools_.root(), dir);
  EXPECT_EQ(tolvkit::testing::readFile(getSamplePath(dir).posix_str()), goldenBytes("updated_sample.index"));

  // Read back: chunk 70 of bucket 1 lies in extent 2 although it is the second
  // referenced extent; chunk 8 keeps extent 0 although chunk 40's extent is unreferenced.
  SampleIndexIterator it(dir, OpenAction::Read, false);
  std::vector<uint8_t> extents;
  for (; !it.isEnd(); it.advance()) extents.push_back(it.record().getExtIdx());
  EXPECT_EQ(extents, (std::vector<uint8_t>{0, 1, 2, 0, 3, 3}));
  // The hot-info list must come through unchanged, as updateHotIndex and later readers take the
  // names of the hot files from it.
  EXPECT_EQ(getHotInfo(dir, false), kHotInfos);
}

TEST_F(IndexUpdateTest, HotFilesComeOutInTheCurrentFormatWithEveryListedFile) {
  const tolvkit::Path dir = out("V0_2/Hot");
  updateHotIndex(pools_.root(), dir);
  EXPECT_EQ(tolvkit::testing::readFile(getHotIndexPath(dir, 3).posix_str()), goldenBytes("updated_hot_3.idx"));
  EXPECT_EQ(tolvkit::testing::readFile(getHotCandPath(dir, 3).posix_str()), goldenBytes("updated_hot_3.cand"));
  EXPECT_EQ(tolvkit::testing::readFile(getHotIndexPath(dir, 7).posix_str()), goldenBytes("updated_hot_7.idx"));
  // The listed file without records is written, empty, so the list names no missing file.
  EXPECT_EQ(tolvkit::testing::readFile(getHotIndexPath(dir, 9).posix_str()), goldenBytes("updated_hot_9.idx"));
  // No candidate file appears for hot ID 7: the output follows the list and does not add a
  // counterpart for each index file.
  EXPECT_FALSE(fs::exists(getHotCandPath(dir, 7).posix_str()));
  HotIndexIterator it(dir, 3, false, OpenAction::Read, false);
  EXPECT_FALSE(it.isOldFormat());
  EXPECT_EQ(it->getExtIdx(), 2);
  // Hot records keep their popularity through the update, while those of the sample index are
  // reset to 0.
  EXPECT_EQ(it->getPopular(), 5u);
}

TEST_F(IndexUpdateTest, ARecordWhoseChunkIsNotSampledStopsTheUpdate) {
  {
    // The block replaces the sample index by one with a single record whose key is not among the
    // sampled chunks of bucket 1. It ends before the update so that the writer is gone when the
    // file is read.
    fs::remove(getSamplePath(repo_.getRepoPath()).posix_str());
    SampleDataWrite sample(getSamplePath(repo_.getRepoPath()));
    sample.write(reinterpret_cast<const char*>(oldSample(1, 9, 3).data()), SampleRecord::SIZE);
    // Offset 5 lies beyond the single record. SampleData would refuse such a file, but the update
    // only copies the value and stops at the record before that.
    sample.flush(64, 5, kHotInfos, false);
  }
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { updateSampleIndex(pools_.root(), out("a")); }),
              EndsWithText("Sample index update error: Hash not found for record in streamID:[1], bucketID:[1]"));

  // The rewritten sample index above still lists the hot files, so updateHotIndex gets past its
  // header checks and reads this one. Its record names bucket 0, which tells this failure from the
  // one before.
  fs::remove(getHotIndexPath(repo_.getHotPath(), 7).posix_str());
  writeHot(getHotIndexPath(repo_.getHotPath(), 7), {oldSample(0, 6, 7, 1)});
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { updateHotIndex(pools_.root(), out("b")); }),
              EndsWithText("Hot index update error: Hash not found for record in streamID:[1], bucketID:[0]"));
}

TEST(HashIndexMapping, TheRankFindsTheFingerprintAndTheChunkIndexIsKept) {
  std::bitset<256> extents;
  // With 32 chunks per extent these are chunks 0 to 31 and 64 to 95; chunk 40 falls into the gap.
  extents.set(0).set(2);
  std::string fingerprints;
  for (uint16_t c : {0, 1, 2, 64, 65}) {
    const auto fp = fingerprintOf(4, c);
    fingerprints.append(reinterpret_cast<const char*>(fp.data()), fp.size());
  }
  // Positions: chunk 1 -> 1, chunk 65 -> 33 (rank 1): only a 34-fingerprint list holds it.
  std::string list(34 * 32, '\0');
  // Entry 1 of the five fingerprints belongs to chunk 1 and goes to position 1; entry 4 belongs to
  // chunk 65 and goes to position 33. The rest of the list stays zero, so a lookup at a wrong
  // position gives a wrong key.
  list.replace(32, 32, fingerprints.substr(32, 32));
  list.replace(33 * 32, 32, fingerprints.substr(4 * 32, 32));
  // Chunk 40 lies in extent 1, which is not referenced, so it is left out without an error.
  const BucketKeyMap keys = hashIndexMapping({1, 40, 65}, extents, list.data(), 34);
  const auto keyOf = [](uint16_t chunk) {
    // The temporary fingerprint lives until the string has copied its first 10 bytes.
    return std::string(reinterpret_cast<const char*>(fingerprintOf(4, chunk).data()), 10);
  };
  EXPECT_EQ(keys, (BucketKeyMap{{keyOf(1), 1}, {keyOf(65), 65}}));
  // A list of 33 ends at position 32, so chunk 65 is the first one outside it.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { hashIndexMapping({65}, extents, list.data(), 33); }),
              EndsWithText("Invalid bucket meta"));
  // Chunk 8192 belongs to extent 256, one past the last bit of the set.
  EXPECT_THROW(hashIndexMapping({8192}, extents, list.data(), 34), std::out_of_range);
  // Chunk 1 would merely be skipped for its unreferenced extent, but the empty set is refused
  // before the loop starts.
  EXPECT_THAT(raisedMessage<dex::DedupException>([&] { hashIndexMapping({1}, std::bitset<256>(), list.data(), 34); }),
              EndsWithText("Invalid workflow, empty extent map"));
}

}  // namespace
