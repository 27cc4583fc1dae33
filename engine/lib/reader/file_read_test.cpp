// Files read back from local repositories that the real back stages wrote: data, zero runs, holes and repeated
// runs, through reads, seeks, extent reads, delivery to a callback and extent listing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <korvi-crypto-utils/crypto_utils.h>
#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/reader/file_read.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/testing/back_chain.h>
#include <tolvdedup-engine/testing/back_stage.h>
#include <tolvdedup-engine/util/crypto.h>
#include <tolvdedup-engine/util/crypto_key.h>
#include <tolvdedup-engine/util/exception.h>

#include "chunk_repo_test_support.h"

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;

// Offsets and map lengths in these tests are counted in this one unit: a map of 3 chunks is
// expected to cover 3 * kFileBlock bytes, so the value has to equal the engine's chunk size.
constexpr uint64_t kFileBlock = 4096;

// A block of bytes that no other seed gives.
void fillFileBlock(std::string& content, uint64_t block, uint32_t seed) {
  // The multiplier is odd, so different seeds give different starting states, and each shift step
  // below can be undone, so the states stay different. The + 7 keeps seed 0 from starting at state
  // 0, which the shifts could not leave.
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 7;
  // Writes in place, 8 bytes a round, and does not grow the string: `content` must already reach
  // (block + 1) * kFileBlock.
  for (uint64_t i = 0; i < kFileBlock; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(content.data() + block * kFileBlock + i, &x, 8);
  }
}

// A repository written by one stream's back stages and committed.
class WrittenRepo {
 public:
  explicit WrittenRepo(CompressAlgorithm compress) : root_(dir_.file("repo")) {
    ::mkdir(root_.posix_str().c_str(), 0755);
    createRepository(root_, compress, EncryptAlgorithm::None);
    engine_ = std::make_unique<EngineState>(root_, auth_, nullptr);
    // The process id keeps the stream name apart between test processes that run at the same time.
    chain_ = std::make_unique<testing::ChainHarness>(*engine_, auth_, "file-read-" + std::to_string(::getpid()));
  }

  // Blocks [from, to) of `content`; the file ends at content's size when `eof`.
  void write(const std::string& path, const std::string& content, uint64_t from, uint64_t to, bool eof) {
    // A reference to the map slot, so the file opened on the first write is kept. Later writes to
    // the same path go on with the same OpenedFile, as the two writes of /done below do.
    auto& file = files_[path];
    if (!file) file = testing::openedFile(path);
    chain_->write(file, content, from * kFileBlock, to * kFileBlock, eof);
  }
  // The chain is flushed first, because its result is what completeFlush takes. Call this after
  // the last write and before open(), which reads the repository from disk by its root path.
  void commit() { engine_->completeFlush(chain_->flush(), false); }

  const tolvkit::Path& root() const { return root_; }
  // Each call gives a new reader with its own position. It gets the repository's root, not the
  // engine that wrote it.
  std::unique_ptr<FileRead> open(const std::string& path) const {
    return std::make_unique<FileRead>(root_, tolvkit::Path(path), nullptr);
  }

 private:
  // The order of the members matters. root_ is built from dir_, engine_ from root_ and auth_, and
  // chain_ from engine_; destruction runs the other way, so the chain goes before its engine and
  // the directory goes last.
  tolvkit::testing::TempDir dir_;
  tolvkit::Path root_;
  tolvkit::AuthInfo auth_ = testing::localOnlyAccount();
  std::unique_ptr<EngineState> engine_;
  std::unique_ptr<testing::ChainHarness> chain_;
  std::map<std::string, std::shared_ptr<const OpenedFile>> files_;
};

// Reads from the reader's current position, not from the start, until a read returns 0, so a
// caller that has already read must seek back first.
std::string readWholeFile(FileRead& file, size_t step) {
  std::string got;
  // Filled with a byte that is not zero, so a first read that counts zero bytes without writing
  // them shows up as a mismatch.
  std::string buffer(step, '\x7f');
  for (size_t n = file.read(buffer.data(), step); n > 0; n = file.read(buffer.data(), step)) got.append(buffer, 0, n);
  return got;
}

// A record of chosen maps over bucket 7 (chunk i = plainChunk(i)), 24 blocks: a hole [0, 2), chunks 0-2 at [2, 5),
// a zero map [5, 7), chunks 10-11 three times over [7, 13), a hole [13, 16), chunks 20-23 at [16, 20), a trailing
// hole [20, 24).
class FileReadMapsTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The record and the expected bytes are built from the same bucket, so
  // the two lists of maps and loops below must be changed together.
  static void SetUpTestSuite() {
    repo_ = new repo_test::ChunkRepo(repo_test::RepoKind{"Plain", CompressAlgorithm::None, EncryptAlgorithm::None});
    const std::string bucket = repo_->writeBucket(7, 0, 24);
    const auto chunk = [&](uint64_t i) { return bucket.substr(i * kFileBlock, kFileBlock); };
    const ChunkAddress at(repo_test::kPool, 7, 0);
    // The fourth argument of a data map counts extra repetitions: 2 chunks with 2 repeats cover 2
    // * (1 + 2) = 6 blocks, [7, 13). The short form without an address is a zero run. /cut is
    // recorded as unfinished with size 0, though its maps cover 5 blocks.
    repo_->record({{"/maps",
                    {ChunkMapRead(2 * kFileBlock, at, 3, 0, false), ChunkMapRead(5 * kFileBlock, 2, false),
                     ChunkMapRead(7 * kFileBlock, ChunkAddress(repo_test::kPool, 7, 10), 2, 2, false),
                     ChunkMapRead(16 * kFileBlock, ChunkAddress(repo_test::kPool, 7, 20), 4, 0, false)},
                    24 * kFileBlock},
                   {"/empty", {}, 0},
                   {"/cut", {ChunkMapRead(0, at, 3, 0, false), ChunkMapRead(3 * kFileBlock, 2, false)}, 0, false}});
    // Starts as all zeros, so the holes and the zero map need no copying; the loops fill in just
    // the data blocks.
    content_ = new std::string(24 * kFileBlock, '\0');
    for (uint64_t b = 2; b < 5; ++b) content_->replace(b * kFileBlock, kFileBlock, chunk(b - 2));
    // The two chunks alternate through the repeated run: block 7 gives 10 + 0 % 2 = chunk 10,
    // block 8 chunk 11, block 9 chunk 10 again.
    for (uint64_t b = 7; b < 13; ++b) content_->replace(b * kFileBlock, kFileBlock, chunk(10 + (b - 7) % 2));
    // Block 16 holds chunk 20, hence the shift by 4.
    for (uint64_t b = 16; b < 20; ++b) content_->replace(b * kFileBlock, kFileBlock, chunk(b + 4));
  }
  static void TearDownTestSuite() {
    delete repo_;
    delete content_;
  }

  static std::unique_ptr<FileRead> open(const std::string& path) {
    return std::make_unique<FileRead>(repo_->root(), tolvkit::Path(path), nullptr);
  }

  // Shared by the tests of the suite, which just read them. Positions belong to the FileRead each
  // test opens, so the tests do not depend on their order.
  static inline repo_test::ChunkRepo* repo_ = nullptr;
  static inline std::string* content_ = nullptr;
};

TEST_F(FileReadMapsTest, ReadsDataZerosHolesAndRepeatedRuns) {
  std::unique_ptr<FileRead> file = open("/maps");
  ASSERT_EQ(file->getSize(), 24 * kFileBlock);
  // Steps that end inside maps, holes and repetitions.
  for (const size_t step : {size_t{10000}, size_t{kFileBlock}, size_t{24 * kFileBlock}, size_t{333}}) {
    // The previous round left the position at the end of the file. With step 333 the 98304 bytes
    // take 295 full reads and a last one of 69 bytes.
    file->lseek(0, SEEK_SET);
    EXPECT_TRUE(readWholeFile(*file, step) == *content_) << step;
  }
  // From inside one repetition of the run across the next ones.
  std::string got(3 * kFileBlock, '\0');
  // Block 8 is the second chunk of the first repetition. Three blocks from byte 100 on touch
  // blocks 8 to 11, so the read crosses into the second repetition at block 9 and into the third
  // at block 11.
  file->lseek(8 * kFileBlock + 100, SEEK_SET);
  EXPECT_EQ(file->read(got.data(), got.size()), got.size());
  EXPECT_TRUE(got == content_->substr(8 * kFileBlock + 100, got.size()));
  // Seeking past the end is allowed and gives the position asked for; a read from there returns 0
  // bytes.
  EXPECT_EQ(file->lseek(10, SEEK_END), static_cast<long long>(24 * kFileBlock + 10));
  EXPECT_EQ(file->read(got.data(), got.size()), 0u);
  // The position is still past the end here, so the null buffer has to be refused before the end
  // of the file is looked at.
  EXPECT_EQ(repo_test::raisedTail<ex::InvalidArgument>([&] { file->read(nullptr, 1); }), "stBuf is nullptr");
}

TEST_F(FileReadMapsTest, SeeksByEveryWhence) {
  std::unique_ptr<FileRead> file = open("/maps");
  // Signed because it is negated below; as an unsigned value -size would wrap to a huge offset.
  const long long size = 24 * kFileBlock;
  EXPECT_EQ(file->lseek(0, SEEK_END), size);
  EXPECT_EQ(file->lseek(-size, SEEK_END), 0);
  // Relative to the position 0 that the seek before it left, so these lines depend on their order.
  EXPECT_EQ(file->lseek(5, SEEK_CUR), 5);
  // Zero runs count as data.
  struct Case {
    int whence;
    uint64_t from;
    uint64_t expected;
  };
  // Seeking data inside a zero run stays where it is, and from block 14, in a hole, it moves on to
  // 16. Seeking a hole from block 3 passes the zero run and the repetitions and stops at 13. The
  // end of the file, block 24, counts as a hole.
  for (const Case c :
       {Case{SEEK_DATA, 0, 2 * kFileBlock}, Case{SEEK_DATA, 5 * kFileBlock + 1, 5 * kFileBlock + 1},
        Case{SEEK_DATA, 14 * kFileBlock, 16 * kFileBlock}, Case{SEEK_HOLE, 0, 0},
        Case{SEEK_HOLE, 3 * kFileBlock, 13 * kFileBlock}, Case{SEEK_HOLE, 17 * kFileBlock, 20 * kFileBlock},
        Case{SEEK_HOLE, 22 * kFileBlock, 22 * kFileBlock}, Case{SEEK_HOLE, 24 * kFileBlock, 24 * kFileBlock}}) {
    EXPECT_EQ(file->lseek(static_cast<long long>(c.from), c.whence), static_cast<long long>(c.expected))
        << c.whence << " from " << c.from;
  }
  // Block 21 lies in the trailing hole, so no data follows it. POSIX lseek answers ENXIO in the
  // same case.
  EXPECT_EQ(repo_test::raisedTail<ex::NoSuchAddress>([&] { file->lseek(21 * kFileBlock, SEEK_DATA); }), "End of data");
  // A failed SEEK_DATA leaves the position, and what reads from it find, as they were.
  file->lseek(0, SEEK_SET);
  char first = 1;
  // One byte is read first, so the position to be kept is 1: a failed seek that went back to 0 or
  // on to 21 would change what the next read gives.
  ASSERT_EQ(file->read(&first, 1), 1u);
  EXPECT_THROW(file->lseek(21 * kFileBlock, SEEK_DATA), ex::NoSuchAddress);
  EXPECT_TRUE(readWholeFile(*file, 5000) == content_->substr(1));
  // One byte past the size is refused, while the size itself was accepted in the table above.
  EXPECT_EQ(repo_test::raisedTail<ex::NoSuchAddress>([&] { file->lseek(size + 1, SEEK_HOLE); }),
            "Offset exceed EOF[" + std::to_string(size + 1) + "]");
  EXPECT_EQ(repo_test::raisedTail<ex::InvalidArgument>([&] { file->lseek(-1, SEEK_SET); }),
            "Invalid SEEK_SET offset[-1]");
  // Position 7 is set so that the message can be checked to name the current position along with
  // the shift.
  file->lseek(7, SEEK_SET);
  EXPECT_EQ(repo_test::raisedTail<ex::InvalidArgument>([&] { file->lseek(-size - 1, SEEK_END); }),
            "invalid lseek offset[7], shift[" + std::to_string(-size - 1) + "]");
  EXPECT_EQ(repo_test::raisedTail<ex::DedupEngine::DedupException>([&] { file->lseek(0, 9); }),
            "Not support whence[9]");
}

TEST_F(FileReadMapsTest, ExtentReadsNeverSpanHolesAndKeepZeroRunsApartInAdvancedMode) {
  std::unique_ptr<FileRead> file = open("/maps");
  std::string buffer(100 * kFileBlock, '\x7f');
  // The hole [0, 2) is skipped, and the extent runs to the next hole at 13. Data, zero run and
  // repetitions come back as one piece of 3 + 2 + 6 = 11 blocks.
  EXPECT_EQ(file->seekRead(buffer.data(), buffer.size()), std::make_pair(2 * kFileBlock, 11 * kFileBlock));
  EXPECT_TRUE(buffer.substr(0, 11 * kFileBlock) == content_->substr(2 * kFileBlock, 11 * kFileBlock));
  // A null buffer gives the extent without its bytes but still moves the position. Each call goes
  // on from the one before: 16 to 19, then the one block left before the hole, then the end
  // marker, which is the file size with length 0.
  EXPECT_EQ(file->seekRead(nullptr, 3 * kFileBlock), std::make_pair(16 * kFileBlock, 3 * kFileBlock));
  EXPECT_EQ(file->seekRead(nullptr, 100 * kFileBlock), std::make_pair(19 * kFileBlock, kFileBlock));
  EXPECT_EQ(file->seekRead(nullptr, 100 * kFileBlock), std::make_pair(24 * kFileBlock, uint64_t{0}));

  file->lseek(0, SEEK_SET);
  std::vector<SeekData> advanced;
  for (SeekData e = file->seekReadAdv(buffer.data(), buffer.size()); e.length > 0;
       e = file->seekReadAdv(buffer.data(), buffer.size())) {
    advanced.push_back(e);
    // The zero run is compared as well, so its bytes must be written to the buffer and not just
    // flagged.
    EXPECT_TRUE(buffer.substr(0, e.length) == content_->substr(e.offset, e.length)) << e.offset;
  }
  std::vector<SeekData> expected = {{2 * kFileBlock, 3 * kFileBlock, false},
                                    {5 * kFileBlock, 2 * kFileBlock, true},
                                    {7 * kFileBlock, 6 * kFileBlock, false},
                                    {16 * kFileBlock, 4 * kFileBlock, false}};
  EXPECT_EQ(advanced, expected);

  // The listing gives the same extents without reading, then the end marker; the position stays.
  file->lseek(12345, SEEK_SET);
  // The first argument caps the length of an extent, the second is the offset to start from.
  const std::list<SeekData> listed = file->getSeekDataList(100 * kFileBlock, 0);
  expected.push_back({24 * kFileBlock, 0, false});
  EXPECT_EQ(std::vector<SeekData>(listed.begin(), listed.end()), expected);
  EXPECT_EQ(file->lseek(0, SEEK_CUR), 12345);

  BlockReader blocks(repo_->root(), tolvkit::Path("/maps"));
  const std::list<SeekData> mapped = blocks.read();
  // BlockReader gives no end marker, so the last expected entry is left out; an empty list from
  // the next read tells the end instead.
  EXPECT_EQ(std::vector<SeekData>(mapped.begin(), mapped.end()),
            std::vector<SeekData>(expected.begin(), expected.end() - 1));
  EXPECT_TRUE(blocks.read().empty());
}

TEST_F(FileReadMapsTest, SendFileDeliversEveryExtentInOrderWithTheEndMarker) {
  std::unique_ptr<FileRead> file = open("/maps");
  file->lseek(777, SEEK_SET);
  std::string rebuilt(24 * kFileBlock, '\0');
  std::vector<SeekData> calls;
  // Starting at block 3 cuts the map [2, 5) to its last two blocks, and the cap of 4 blocks splits
  // the run [7, 13) into 4 + 2. The position 777 neither affects the start nor is changed.
  file->sendFile(
      4 * kFileBlock,
      [&](char* buf, uint64_t offset, size_t length, bool isZero) {
        calls.push_back({offset, length, isZero});
        // Holes are not delivered, so the zeros `rebuilt` began with stand for them. The end
        // marker arrives here too, with length 0, and copies nothing.
        std::memcpy(rebuilt.data() + offset, buf, length);
      },
      3 * kFileBlock);
  const std::vector<SeekData> expected = {
      {3 * kFileBlock, 2 * kFileBlock, false},  {5 * kFileBlock, 2 * kFileBlock, true},
      {7 * kFileBlock, 4 * kFileBlock, false},  {11 * kFileBlock, 2 * kFileBlock, false},
      {16 * kFileBlock, 4 * kFileBlock, false}, {24 * kFileBlock, 0, false}};
  EXPECT_EQ(calls, expected);
  // Blocks before the start offset were not delivered, so the comparison begins at block 3.
  EXPECT_TRUE(rebuilt.substr(3 * kFileBlock) == content_->substr(3 * kFileBlock));
  EXPECT_EQ(file->lseek(0, SEEK_CUR), 777);
  const std::list<SeekData> listed = file->getSeekDataList(4 * kFileBlock, 3 * kFileBlock);
  EXPECT_EQ(std::vector<SeekData>(listed.begin(), listed.end()), expected);
}

TEST_F(FileReadMapsTest, AnEmptyFileEndsAtOnce) {
  std::unique_ptr<FileRead> file = open("/empty");
  char byte = 0;
  EXPECT_EQ(file->read(&byte, 1), 0u);
  EXPECT_EQ(file->seekRead(&byte, 1), (std::pair<uint64_t, uint64_t>{0, 0}));
  const std::list<SeekData> listed = file->getSeekDataList(kFileBlock, 0);
  EXPECT_EQ(std::vector<SeekData>(listed.begin(), listed.end()), std::vector<SeekData>{SeekData{}});
  std::vector<SeekData> calls;
  file->sendFile(
      kFileBlock,
      [&](char*, uint64_t offset, size_t length, bool isZero) {
        calls.push_back({offset, length, isZero});
      },
      0);
  // The callback still runs once: for a file of size 0 the end marker is offset 0 with length 0,
  // which equals a default SeekData.
  EXPECT_EQ(calls, std::vector<SeekData>{SeekData{}});
}

TEST_F(FileReadMapsTest, AFileCutShortReadsUpToItsLastMapAndIsNotListed) {
  std::unique_ptr<FileRead> file = open("/cut");
  // The recorded size is 0, so the size comes from the end of the last map: 3 chunks + 2 zero
  // blocks.
  EXPECT_EQ(file->getSize(), 5 * kFileBlock);
  // /cut maps chunks 0-2 at its start, the same chunks /maps has at blocks 2 to 4.
  std::string expected = content_->substr(2 * kFileBlock, 3 * kFileBlock) + std::string(2 * kFileBlock, '\0');
  EXPECT_TRUE(readWholeFile(*file, 3000) == expected);
  // FileRead opens an unfinished file, but BlockReader refuses it in its constructor.
  EXPECT_EQ(repo_test::raisedTail<ex::Exception>([&] { BlockReader(repo_->root(), tolvkit::Path("/cut")); }),
            "file is not completed to read [" + repo_->root().posix_str() + "][/cut]");
}

TEST_F(FileReadMapsTest, MissingFilesAndAttributes) {
  const tolvkit::Path missing("/nope");
  const std::string root = repo_->root().posix_str();
  EXPECT_EQ(repo_test::raisedTail<ex::FileNotExist>([&] { open("/nope"); }), "file not exist[" + root + "][/nope]");
  EXPECT_EQ(repo_test::raisedTail<ex::FileNotExist>([&] { BlockReader(repo_->root(), missing); }),
            "file not exist[" + root + "][/nope]");
  // This is the engine's own lstat over a root and a path, not the system call. For a missing file
  // it raises SqlNoRec, where the readers raise FileNotExist.
  EXPECT_THROW(lstat(repo_->root(), missing), ex::SqlNoRec);
  const FileStat stat = lstat(repo_->root(), tolvkit::Path("/maps"));
  EXPECT_EQ(stat.size, 24 * kFileBlock);
  EXPECT_EQ(stat.allocSize, 3 * kFileBlock);  // the block count the record was given
}

TEST(FileReadBlocksTest, ListsExtentsInBatchesOfTenThousand) {
  repo_test::ChunkRepo repo(repo_test::RepoKind{"Plain", CompressAlgorithm::None, EncryptAlgorithm::None});
  std::vector<ChunkMapRead> maps;
  // The <= makes one map more than a batch. The one-block runs sit on even blocks with a hole
  // after each, so neighbours cannot be joined into one extent.
  for (uint64_t i = 0; i <= BlockReader::BATCH; ++i) maps.emplace_back(2 * i * kFileBlock, 1, false);
  repo.record({{"/many", maps, 2 * maps.size() * kFileBlock}});
  BlockReader blocks(repo.root(), tolvkit::Path("/many"));
  EXPECT_EQ(blocks.read().size(), BlockReader::BATCH);
  const std::list<SeekData> last = blocks.read();
  // The map left over for the second read is the one with i = BATCH; with a batch of 10000 it
  // starts at block 20000.
  const std::vector<SeekData> tail = {{2 * BlockReader::BATCH * kFileBlock, kFileBlock, true}};
  EXPECT_EQ(std::vector<SeekData>(last.begin(), last.end()), tail);
  EXPECT_TRUE(blocks.read().empty());
}

// What the real stages stored reads back byte for byte: compressed, with a hole between two writes, a repeated
// block and a trailing hole.
TEST(FileReadWrittenTest, ReadsWhatTheBackStagesStored) {
  WrittenRepo repo(CompressAlgorithm::V2);
  std::string content(40 * kFileBlock, '\0');
  // Blocks 10 to 13 share seed 10 and so are equal, which gives the repeated block; the others
  // differ from each other.
  for (uint64_t b = 3; b < 30; ++b) fillFileBlock(content, b, b >= 10 && b < 14 ? 10 : static_cast<uint32_t>(b));
  repo.write("/done", content, 3, 20, false);
  // Blocks 20 to 23 are filled in `content` but passed to neither write. The last write ends the
  // file at content's size, 40 blocks, so [30, 40) becomes the trailing hole.
  repo.write("/done", content, 24, 30, true);
  repo.commit();

  std::unique_ptr<FileRead> done = repo.open("/done");
  ASSERT_EQ(done->getSize(), 40 * kFileBlock);
  std::string expected = content;
  // Clears those four blocks, as the file must read back zeros where nothing was written.
  expected.replace(20 * kFileBlock, 4 * kFileBlock, 4 * kFileBlock, '\0');  // never written
  EXPECT_TRUE(readWholeFile(*done, 50000) == expected);
  EXPECT_EQ(done->lseek(0, SEEK_DATA), static_cast<long long>(3 * kFileBlock));
  EXPECT_EQ(done->lseek(5 * kFileBlock, SEEK_HOLE), static_cast<long long>(20 * kFileBlock));
  EXPECT_EQ(done->lseek(25 * kFileBlock, SEEK_HOLE), static_cast<long long>(30 * kFileBlock));
}

}  // namespace
}  // namespace DedupEngine
