/*
 * Checks which chunks survive a comparison with a previous version that is really stored on disk.
 * The fixture writes a bucket index and a composition by hand, opens an engine over them, and
 * feeds jobs whose fingerprints come from the real ChunkingModule. What the stage emits is
 * collected in emitted_, and the stream's local progress gives the transfer and delta sums. Stored
 * and incoming contents come from the same generator, so a block counts as changed only where a
 * test alters it.
 */
#include <tolvdedup-engine/module/last_version_deduping.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <vector>

#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/module/chunking.h>
#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/reader/backup_data_buffer.h>
#include <tolvdedup-engine/reader/backup_file_reader.h>
#include <tolvdedup-engine/repository/bucket_meta_append.h>
#include <tolvdedup-engine/repository/composition_write.h>
#include <tolvdedup-engine/repository/extent_ref_table.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/repository/repo_info.h>
#include <tolvdedup-engine/repository/repository.h>
#include <tolvdedup-engine/util/chunk.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// Serves as the stream ID of the previous version too: the composition is written, and later
// looked up, under this number.
constexpr uint8_t kOldPool = 1;
constexpr uint64_t kOldBucket = 1024;  // first of a group of its own
constexpr uint64_t kOldSession = 5;
constexpr uint64_t kFileBlocks = 64;
// A half-open range: kZeroTo is the first data block after the zeros.
constexpr uint64_t kZeroFrom = 32;  // blocks 32-35 were zero in the previous version
constexpr uint64_t kZeroTo = 36;

tolvkit::AuthInfo lastVersionAuth() {
  tolvkit::AuthInfo auth;
  auth.flags = 0;
  return auth;
}

// The seed depends on the block alone, so each call for a block gives the same bytes: once when
// its digest is stored and again when a job is built. Different seeds keep data blocks apart.
std::unique_ptr<char[]> previousBytes(uint64_t block) {
  auto bytes = std::make_unique<char[]>(CHUNK_SIZE);
  if (block >= kZeroFrom && block < kZeroTo) {
    std::memset(bytes.get(), 0, CHUNK_SIZE);
    return bytes;
  }
  std::mt19937_64 random(block + 17);
  for (size_t at = 0; at < CHUNK_SIZE; at += 8) {
    const uint64_t v = random();
    std::memcpy(bytes.get() + at, &v, 8);
  }
  return bytes;
}

// Sends a single chunk through ChunkingModule rather than hashing here, so stored digests are made
// just as those in the test jobs are. The bytes are copied because the chunk takes over its
// buffer. The result is set by the emit callback, which has to run before run returns.
Fingerprint digestOf(const char* bytes) {
  auto job = std::make_unique<OrderedFileJob>(
      std::make_shared<OpenedFile>(tolvkit::Path("/x"), nullptr, nullptr, 0, 0, "t"), JobType::JobData, 0, 0);
  auto copy = std::make_unique<char[]>(CHUNK_SIZE);
  std::memcpy(copy.get(), bytes, CHUNK_SIZE);
  job->addChunk(Chunk(std::move(copy), CHUNK_SIZE));
  Fingerprint out{};
  Module::Report report = 0;
  ChunkingModule().run(
      std::move(job), [&](std::unique_ptr<Job>& j, int) { out = static_cast<FileJob&>(*j).chunks.front().fingerprint; },
      report);
  return out;
}

// A repository whose committed bucket kOldBucket of pool 1 holds the previous version's data
// chunks in block order, and whose composition (stream 1, session 5) records the previous
// version: blocks 0-31 and 36-63 in the bucket, 32-35 a zero map.
class LastVersionTest : public ::testing::Test {
 protected:
  // The order matters: the previous version is put in place after the repository exists but before
  // the engine opens it, because that step replaces the repository info and moves in a pool
  // directory.
  void SetUp() override {
    root_ = tolvkit::Path(dir_.file("repo"));
    ASSERT_EQ(::mkdir(root_.posix_str().c_str(), 0755), 0);
    createRepository(root_, CompressAlgorithm::V2, EncryptAlgorithm::None);
    storePreviousVersion();
    engine_ = std::make_unique<EngineState>(root_, lastVersionAuth(), nullptr);
    stream_ = std::make_unique<StreamState>(*engine_, lastVersionAuth());
    // The process ID keeps test processes that run at the same time from sharing one memory
    // segment.
    shmName_ = "lvd-test-" + std::to_string(::getpid());
    reader_ = std::make_shared<reader::BackupFileReader>(root_, stream_->streamId, shmName_, 1 << 20,
                                                         [](const std::list<ChunkMapRead>&) { return nullptr; });
    // The stage finds the reader through the stream, so it must be set before the first job runs.
    stream_->fileReader = reader_;
    stage_ = std::make_unique<LastVersionDedupingModule>(*stream_);
  }

  void storePreviousVersion() {
    // Written in a scratch layout of its own: the repository's write area belongs to the engine.
    const tolvkit::Path scratch(dir_.file("scratch"));
    std::filesystem::create_directories(Repository::getPoolWritePath(scratch).posix_str());
    std::filesystem::create_directories(Repository::getPoolPath(scratch).posix_str());
    PoolControl::CommitIds ids{};
    // While the bucket is being written the pool's ID is the bucket's own number; it becomes 1025,
    // one past it, in the info saved below.
    ids[kOldPool] = kOldBucket;
    const PoolControl writing(scratch, 77, ids);
    BucketMetaAppend appender(kOldPool, nullptr);
    BucketIndexWrite bucket(writing, kOldPool, kOldBucket, 1, 1, true);
    // The zero blocks get an entry as well, which makes the index in the bucket equal to the block
    // number. The composition relies on this when it places block 36 at index 36.
    for (uint64_t block = 0; block < kFileBlocks; ++block) {
      bucket.write(digestOf(previousBytes(block).get()).data(), false);
    }
    bucket.flush(writing, appender);
    appender.flush();
    std::map<ExtentAddress, int64_t> deltas{{makeExtentAddress(kOldPool, kOldBucket, 0), 1},
                                            {makeExtentAddress(kOldPool, kOldBucket, 1), 1}};
    ExtentRefTableWrite(tolvkit::Path(), GroupID(kOldPool, kOldBucket))
        .addCountAndFlush(deltas, Repository::getPoolWritePath(scratch), false);
    // Moved only after the bucket, its metadata and the reference counts have been flushed. The
    // directory name is the number of kOldPool.
    std::filesystem::rename(Repository::getPoolWritePath(scratch).posix_str() + "/1",
                            Repository::getPoolPath(root_).posix_str() + "/1");
    ids[kOldPool] = kOldBucket + 1;
    // The info made with the new repository knows nothing of this bucket, so it is replaced by one
    // with the raised ID.
    std::filesystem::remove(getRepoInfoPath(Repository::getRepoPath(root_)).posix_str());
    saveRepoInfo(ids, std::nullopt, Repository::getRepoPath(root_));

    CompositionWrite composition(Repository::getCompPath(root_), kOldPool, kOldSession);
    // The start position is kept, as the source FileInfo needs it to find this file's records
    // within the composition.
    head_ = composition.start(0);
    // The three maps join without a gap: 32 data blocks, 4 zero blocks and 28 data blocks make up
    // the 64.
    composition.step(ChunkMapRead(0, ChunkAddress(kOldPool, kOldBucket, 0), kZeroFrom, 0, false));
    composition.step(ChunkMapRead(kZeroFrom * CHUNK_SIZE, kZeroTo - kZeroFrom, false));
    composition.step(ChunkMapRead(kZeroTo * CHUNK_SIZE, ChunkAddress(kOldPool, kOldBucket, kZeroTo),
                                  kFileBlocks - kZeroTo, 0, false));
    Json::Value attributes(Json::objectValue);
    attributes["path"] = "/Users/a/doc";
    composition._end(true, attributes);
  }

  // Describes the current file with its source pointing at the stored composition. The path is
  // also opened in the reader, because the stage goes on to append changes and move the readable
  // end there. With FILE_EXTRA_NO_SOURCE the source is present but not used.
  std::shared_ptr<const OpenedFile> fileWithPrevious(FileExtraFlag flags = 0) {
    auto source = std::make_unique<FileInfo>();
    source->streamId = kOldPool;
    source->sessionId = kOldSession;
    source->offset = static_cast<int64_t>(head_);
    auto file = std::make_shared<OpenedFile>(tolvkit::Path("/Users/a/doc"), std::move(source), nullptr, 0, flags, "t");
    reader_->open(file->path, tolvkit::Path());
    reader_->setWriteOff(kFileBlocks * CHUNK_SIZE);
    return file;
  }

  // Blocks [first, end) as a chunked job; `bytesOf` gives each block's contents.
  std::unique_ptr<FileJob> job(const std::shared_ptr<const OpenedFile>& file, uint64_t first, uint64_t end,
                               const std::function<std::unique_ptr<char[]>(uint64_t)>& bytesOf, bool last) {
    auto ordered = std::make_unique<OrderedFileJob>(file, JobType::JobData, first * CHUNK_SIZE, 0);
    for (uint64_t block = first; block < end; ++block) ordered->addChunk(Chunk(bytesOf(block), CHUNK_SIZE));
    if (last) ordered->setEOF(static_cast<int64_t>(end * CHUNK_SIZE));
    std::unique_ptr<FileJob> out;
    Module::Report report = 0;
    // The real chunking stage gives the chunks their types and fingerprints, so an all-zero block
    // arrives as Zero and not as Raw.
    ChunkingModule().run(
        std::move(ordered), [&](std::unique_ptr<Job>& j, int) { out.reset(static_cast<FileJob*>(j.release())); },
        report);
    return out;
  }

  // Emission is by reference, so the callback releases the job and takes ownership. Jobs stay in
  // emitted_ across calls, and a test can therefore check that an earlier call emitted nothing.
  uint64_t runStage(std::unique_ptr<FileJob> in) {
    Module::Report report = 0;
    return stage_->run(
        std::move(in),
        [this](std::unique_ptr<Job>& out, int next) {
          EXPECT_EQ(next, -1);
          emitted_.push_back(std::unique_ptr<FileJob>(static_cast<FileJob*>(out.release())));
        },
        report);
  }

  // Declared first and so destroyed last, once the stage, reader, stream and engine that work on
  // its files are gone. The stage in turn goes before the stream it refers to.
  tolvkit::testing::TempDir dir_;
  tolvkit::Path root_;
  uint64_t head_ = 0;
  std::unique_ptr<EngineState> engine_;
  std::unique_ptr<StreamState> stream_;
  std::string shmName_;
  std::shared_ptr<reader::BackupFileReader> reader_;
  std::unique_ptr<LastVersionDedupingModule> stage_;
  std::vector<std::unique_ptr<FileJob>> emitted_;
};

TEST_F(LastVersionTest, AnUnchangedFileLeavesOnlyItsEnd) {
  const auto file = fileWithPrevious();
  // Blocks 0 to 39 include the four zero blocks, so both ways of being unchanged are covered. The
  // result is the size of the input even though nothing comes out.
  EXPECT_EQ(runStage(job(file, 0, 40, previousBytes, false)), 40 * CHUNK_SIZE);
  EXPECT_TRUE(emitted_.empty());
  EXPECT_EQ(runStage(job(file, 40, kFileBlocks, previousBytes, true)), 24 * CHUNK_SIZE);
  ASSERT_EQ(emitted_.size(), 1u);
  // The last job still arrives, without chunks, to carry the file size.
  EXPECT_TRUE(emitted_[0]->chunks.empty());
  EXPECT_EQ(emitted_[0]->eofSize, static_cast<int64_t>(kFileBlocks * CHUNK_SIZE));
  EXPECT_EQ(stream_->getLocalProgress(), std::make_pair(kFileBlocks * CHUNK_SIZE, uint64_t{0}));
}

TEST_F(LastVersionTest, ChangedChunksAndHolesOverOldDataAreKept) {
  const auto file = fileWithPrevious();
  // Block 5 changed, block 33 no longer zero, block 50 a hole now.
  const auto changed = [](uint64_t block) {
    auto bytes = previousBytes(block);
    // One altered byte is enough: block 5 gets another fingerprint, and block 33 is no longer all
    // zeros and turns from Zero into Raw.
    if (block == 5 || block == 33) bytes[100] ^= 0x5A;
    return bytes;
  };
  // Chunking yields no hole here, so one job is pieced together: blocks 0 to 49, a hole at 50,
  // then the chunks of a second job for 51 to 63. The end of file has to be copied over
  // separately.
  std::unique_ptr<FileJob> in = job(file, 0, 50, changed, false);
  in->_addChunk(ChunkType::Hole, 50 * CHUNK_SIZE, CHUNK_SIZE);
  std::unique_ptr<FileJob> rest = job(file, 51, kFileBlocks, previousBytes, true);
  for (ChunkInfo& c : rest->exportChunk()) in->_addChunk(std::move(c));
  in->_setEOFSize(rest->eofSize);
  // The result covers all 64 blocks, hole included, unlike the transfer sum below.
  EXPECT_EQ(runStage(std::move(in)), kFileBlocks * CHUNK_SIZE);
  ASSERT_EQ(emitted_.size(), 1u);
  std::vector<std::pair<uint64_t, ChunkType>> kept;
  for (const ChunkInfo& c : emitted_[0]->chunks) kept.emplace_back(c.offset / CHUNK_SIZE, c.type);
  EXPECT_EQ(kept, (std::vector<std::pair<uint64_t, ChunkType>>{
                      {5, ChunkType::Raw}, {33, ChunkType::Raw}, {50, ChunkType::Hole}}));
  // Transfer counts the 63 data and zero blocks; the hole is kept but not a change.
  EXPECT_EQ(stream_->getLocalProgress(), std::make_pair(uint64_t{63} * CHUNK_SIZE, uint64_t{2} * CHUNK_SIZE));
}

TEST_F(LastVersionTest, AFileWithoutAPreviousVersionPassesWhole) {
  for (FileExtraFlag flags : {FILE_EXTRA_NO_SOURCE}) {
    const auto file = fileWithPrevious(flags);
    EXPECT_EQ(runStage(job(file, 0, kFileBlocks, previousBytes, true)), kFileBlocks * CHUNK_SIZE);
    ASSERT_EQ(emitted_.size(), 1u);
    // All 64 chunks pass, even those equal to the stored version and the zero ones, and delta
    // equals transfer.
    EXPECT_EQ(emitted_[0]->chunks.size(), kFileBlocks);
    EXPECT_EQ(stream_->getLocalProgress(), std::make_pair(kFileBlocks * CHUNK_SIZE, kFileBlocks * CHUNK_SIZE));
  }
}

// Each refusal happens before the stage emits anything or touches the reader, so the second file
// need not be opened there.
TEST_F(LastVersionTest, RefusesForeignJobsFilesAndClassifiedChunks) {
  Module::Report report = 0;
  const EmitFn ignore = [](std::unique_ptr<Job>&, int) {};
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { stage_->run(nullptr, ignore, report); })),
            "wrong input job type");
  const auto file = fileWithPrevious();
  // Not the last job, so the file stays current and the next one clashes with it.
  runStage(job(file, 0, 2, previousBytes, false));
  const auto other = std::make_shared<OpenedFile>(tolvkit::Path("/other"), nullptr, nullptr, 0, 0, "t");
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>(
                [&] { stage_->run(job(other, 0, 1, previousBytes, false), ignore, report); })),
            "Invalid workflow[/Users/a/doc][/other]");
  std::unique_ptr<FileJob> classified = job(file, 2, 3, previousBytes, false);
  // The stage takes only Raw, Zero and Hole chunks; one already marked as new is refused.
  classified->chunks.front().setNewType();
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>(
                [&] { stage_->run(std::move(classified), ignore, report); })),
            "Invalid ChunkType[1]");
}

}  // namespace
}  // namespace DedupEngine
