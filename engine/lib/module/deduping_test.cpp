#include <tolvdedup-engine/module/deduping.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/temp_dir.h>

#include <tolvdedup-engine/module/chunking.h>
#include <tolvdedup-engine/module/engine_state.h>
#include <tolvdedup-engine/module/stream_state.h>
#include <tolvdedup-engine/repository/bucket_meta_append.h>
#include <tolvdedup-engine/repository/file_map.h>
#include <tolvdedup-engine/repository/hot_manager.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/repository/pool_control.h>
#include <tolvdedup-engine/repository/repo_create.h>
#include <tolvdedup-engine/repository/sample_index.h>
#include <tolvdedup-engine/util/chunk.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

constexpr uint8_t kBackupPool = 1;
constexpr uint64_t kFileChunks = 10240;  // 40 MiB
constexpr uint64_t kJobChunks = 256;

tolvkit::AuthInfo dedupAuth() {
  tolvkit::AuthInfo auth;
  auth.flags = 0;
  return auth;
}

// Deterministic contents of chunk `i` of a file generation: random bytes.
std::unique_ptr<char[]> chunkBytes(uint64_t seed, uint64_t i) {
  auto bytes = std::make_unique<char[]>(CHUNK_SIZE);
  std::mt19937_64 random(seed * 1000003 + i);
  for (size_t at = 0; at < CHUNK_SIZE; at += 8) {
    const uint64_t v = random();
    std::memcpy(bytes.get() + at, &v, 8);
  }
  return bytes;
}

class DedupingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tolvkit::Path(dir_.file("repo"));
    ASSERT_EQ(::mkdir(root_.posix_str().c_str(), 0755), 0);
    createRepository(root_, CompressAlgorithm::V2, EncryptAlgorithm::None);
    engine_ = std::make_unique<EngineState>(root_, dedupAuth(), nullptr);
    stream_ = std::make_unique<StreamState>(*engine_, dedupAuth());
    stage_ = std::make_unique<DedupingModule>(*stream_);
  }

  std::shared_ptr<const OpenedFile> newFile(const char* path) {
    return std::make_shared<OpenedFile>(tolvkit::Path(path), nullptr, nullptr, 0, 0, "t");
  }

  // Chunks [first, first + count) of a file generation as a chunked ordered job.
  std::unique_ptr<FileJob> chunkedJob(const std::shared_ptr<const OpenedFile>& file, uint64_t first, uint64_t count,
                                      const std::function<std::unique_ptr<char[]>(uint64_t)>& bytesOf) {
    auto job = std::make_unique<OrderedFileJob>(file, JobType::JobData, first * CHUNK_SIZE, 0);
    for (uint64_t i = first; i < first + count; ++i) job->addChunk(Chunk(bytesOf(i), CHUNK_SIZE));
    std::unique_ptr<FileJob> out;
    Module::Report report = 0;
    ChunkingModule().run(
        std::move(job), [&](std::unique_ptr<Job>& j, int) { out.reset(static_cast<FileJob*>(j.release())); }, report);
    return out;
  }

  // What an earlier session left: the file's chunks stored in buckets of the backup pool
  // (8192 per bucket) and every 16th chunk sampled into the sample index.
  void storeBackup(const std::function<std::unique_ptr<char[]>(uint64_t)>& bytesOf, uint64_t chunks = kFileChunks) {
    const PoolControl& control = *engine_->poolControl;
    BucketMetaAppend appender(kBackupPool, nullptr);
    std::unique_ptr<BucketIndexWrite> bucket;
    uint64_t bucketId = 0;
    for (uint64_t first = 0; first < chunks; first += kJobChunks) {
      std::unique_ptr<FileJob> job = chunkedJob(newFile("/A"), first, kJobChunks, bytesOf);
      for (const ChunkInfo& c : job->chunks) {
        if (!bucket || bucket->isFull()) {
          if (bucket) bucket->flush(control, appender);
          bucket = std::make_unique<BucketIndexWrite>(control, kBackupPool, ++bucketId, bucketId, 1, true);
        }
        const uint64_t index = c.offset / CHUNK_SIZE;
        const ChunkAddress address = bucket->write(c.fingerprint.data(), index % 16 == 0);
        if (index % 16 == 0) engine_->sampleIndex->add(c.fingerprint.data(), address, 0);
      }
    }
    bucket->flush(control, appender);
    appender.flush();
  }

  // Runs the jobs through the stage and counts the types of the records it emits.
  std::map<ChunkType, uint64_t> dedup(std::vector<std::unique_ptr<FileJob>> jobs) {
    std::map<ChunkType, uint64_t> types;
    const EmitFn count = [&](std::unique_ptr<Job>& job, int) {
      const FileJob& out = static_cast<FileJob&>(*job);
      if (out.jobType != JobType::JobData) {
        inOrder_ = inOrder_ && out.runOffset == nextOffset_;
        nextOffset_ = out.runOffset + out.chunkNum * CHUNK_SIZE;
      }
      for (const ChunkInfo& c : out.chunks) {
        ++types[c.type];
        inOrder_ = inOrder_ && c.offset == nextOffset_;
        nextOffset_ = c.offset + CHUNK_SIZE;
      }
      emitted_.push_back(std::unique_ptr<FileJob>(static_cast<FileJob*>(job.release())));
      emitted_.back()->chunks.clear();
    };
    Module::Report report = 0;
    for (auto& job : jobs) stage_->run(std::move(job), count, report);
    return types;
  }

  tolvkit::testing::TempDir dir_;
  tolvkit::Path root_;
  std::unique_ptr<EngineState> engine_;
  std::unique_ptr<StreamState> stream_;
  std::unique_ptr<DedupingModule> stage_;
  std::vector<std::unique_ptr<FileJob>> emitted_;
  // Every emitted record and run continues where the one before ended.
  uint64_t nextOffset_ = 0;
  bool inOrder_ = true;
};

TEST_F(DedupingTest, AChangedCopyOfABackedUpFileIsFoundWithoutItsPreviousVersion) {
  const auto original = [](uint64_t i) { return chunkBytes(1, i); };
  storeBackup(original);
  // B: A with 1 MiB changed in the middle; B names no previous version.
  constexpr uint64_t kChangedFrom = 5000;
  constexpr uint64_t kChanged = 256;
  const auto changed = [&](uint64_t i) {
    return i >= kChangedFrom && i < kChangedFrom + kChanged ? chunkBytes(2, i) : original(i);
  };
  const auto fileB = newFile("/B");
  std::vector<std::unique_ptr<FileJob>> jobs;
  for (uint64_t first = 0; first < kFileChunks; first += kJobChunks) {
    jobs.push_back(chunkedJob(fileB, first, kJobChunks, changed));
  }
  jobs.back()->_setEOFSize(static_cast<int64_t>(kFileChunks * CHUNK_SIZE));
  std::map<ChunkType, uint64_t> types = dedup(std::move(jobs));

  const uint64_t unchanged = kFileChunks - kChanged;
  EXPECT_GE(types[ChunkType::Dup] * 100, unchanged * 95) << "Dup " << types[ChunkType::Dup];
  EXPECT_GE(types[ChunkType::New], kChanged);
  // Besides the changed region only short runs rolled back at its edges are stored again.
  EXPECT_LE(types[ChunkType::New] + types[ChunkType::ShortDup], kChanged + 2 * 31);
  EXPECT_EQ(types[ChunkType::Dup] + types[ChunkType::New] + types[ChunkType::ShortDup], kFileChunks);
  // In file order, in jobs of at most 1056 records; the last carries the size.
  EXPECT_TRUE(inOrder_);
  EXPECT_EQ(nextOffset_, kFileChunks * CHUNK_SIZE);
  for (const auto& job : emitted_) EXPECT_LE(job->chunkNum, DedupingModule::PASS);
  EXPECT_EQ(emitted_.back()->eofSize, static_cast<int64_t>(kFileChunks * CHUNK_SIZE));
  EXPECT_EQ(stage_->pendingCount() + stage_->readyCount(), 0u);
}

TEST_F(DedupingTest, ASmallFileLeavesWhenItEndsAndRunsPassAfterTheHeldChunks) {
  const auto file = newFile("/small");
  std::vector<std::unique_ptr<FileJob>> jobs;
  jobs.push_back(chunkedJob(file, 0, 100, [](uint64_t i) { return chunkBytes(3, i); }));
  // A zero run of three blocks is deduplicated like zero chunks; one of four passes whole.
  auto small = std::make_unique<FileJob>(file, JobType::JobZero, 0);
  small->_addChunk(ChunkType::Zero, 100 * CHUNK_SIZE, 3 * CHUNK_SIZE);
  jobs.push_back(std::move(small));
  auto large = std::make_unique<FileJob>(file, JobType::JobZero, 0);
  large->_addChunk(ChunkType::Zero, 103 * CHUNK_SIZE, 4 * CHUNK_SIZE);
  jobs.push_back(std::move(large));
  jobs.push_back(std::make_unique<FileJob>(file, 107 * CHUNK_SIZE, std::list<ChunkInfo>()));
  std::map<ChunkType, uint64_t> types = dedup(std::move(jobs));

  // Nothing held before the long run: the 100 new chunks and 3 zeros left with it, and
  // the zeros stay Zero because the run goes on in the job behind them.
  ASSERT_EQ(emitted_.size(), 3u);
  EXPECT_EQ(emitted_[0]->chunkNum, 103u);
  EXPECT_EQ(types[ChunkType::New], 100u);
  EXPECT_EQ(types[ChunkType::Zero], 3u);
  EXPECT_EQ(emitted_[1]->jobType, JobType::JobZero);
  EXPECT_EQ(emitted_[1]->chunkNum, 4u);
  EXPECT_EQ(emitted_[2]->chunkNum, 0u);
  EXPECT_EQ(emitted_[2]->eofSize, static_cast<int64_t>(107 * CHUNK_SIZE));
  EXPECT_TRUE(inOrder_);
}

// The stage's index lookups while another stream's server updates feed samples and
// pushed-out records into the shared indexes. Runs under ThreadSanitizer.
TEST_F(DedupingTest, LookupsRaceWithSampleAdditionsOfAnotherStream) {
  constexpr uint64_t kChunks = 2 * DedupingModule::WINDOW;
  const auto original = [](uint64_t i) { return chunkBytes(6, i); };
  storeBackup(original, kChunks);
  const auto fileB = newFile("/B");
  std::vector<std::unique_ptr<FileJob>> jobs;
  std::list<SampleCandidate> more;
  for (uint64_t first = 0; first < kChunks; first += kJobChunks) {
    jobs.push_back(chunkedJob(fileB, first, kJobChunks, original));
    for (const ChunkInfo& c : jobs.back()->chunks) {
      const uint64_t index = c.offset / CHUNK_SIZE;
      SampleKey key{};
      std::copy_n(c.fingerprint.begin(), key.size(), key.begin());
      more.emplace_back(key, ChunkAddress(kBackupPool, 1, static_cast<uint16_t>(index)), 0);
    }
  }
  jobs.back()->_setEOFSize(static_cast<int64_t>(kChunks * CHUNK_SIZE));

  std::atomic<bool> stop{false};
  // Offers the samples again and again, so that additions overlap the whole run.
  std::thread server([&] {
    auto next = more.begin();
    while (!stop.load()) {
      std::list<SampleCandidate> batch;
      for (int n = 0; n < 64; ++n, ++next) {
        if (next == more.end()) next = more.begin();
        batch.push_back(*next);
      }
      std::list<SampleRecord> pushed = engine_->sampleIndexWrite->addSample(1, batch);
      engine_->hotManager->add(pushed);
      // Writers go first at the index locks; leave the stage room to run.
      std::this_thread::yield();
    }
  });
  std::map<ChunkType, uint64_t> types = dedup(std::move(jobs));
  stop = true;
  server.join();
  EXPECT_GE(types[ChunkType::Dup] * 100, kChunks * 95) << "Dup " << types[ChunkType::Dup];
  EXPECT_TRUE(inOrder_);
}

TEST_F(DedupingTest, RefusesForeignJobsFilesAndClassifiedChunks) {
  Module::Report report = 0;
  const EmitFn ignore = [](std::unique_ptr<Job>&, int) {};
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { stage_->run(nullptr, ignore, report); })),
            "wrong input job type");
  stage_->run(chunkedJob(newFile("/one"), 0, 2, [](uint64_t i) { return chunkBytes(4, i); }), ignore, report);
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] {
              stage_->run(chunkedJob(newFile("/two"), 0, 1, [](uint64_t i) { return chunkBytes(4, i); }), ignore,
                          report);
            })),
            "Invalid workflow[/one][/two]");
}

}  // namespace
}  // namespace DedupEngine
