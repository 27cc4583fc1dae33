#include <tolvdedup-engine/module/chunking.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/chunk.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

std::shared_ptr<const OpenedFile> chunkingFile() {
  return std::make_shared<OpenedFile>(tolvkit::Path("/Users/a/chunked.bin"), nullptr, nullptr, 0, 0, "t");
}

Chunk filledChunk(char fill, size_t nonZeroAt = CHUNK_SIZE) {
  auto bytes = std::make_unique<char[]>(CHUNK_SIZE);
  std::memset(bytes.get(), fill, CHUNK_SIZE);
  if (nonZeroAt < CHUNK_SIZE) bytes[nonZeroAt] = 1;
  return Chunk(std::move(bytes), CHUNK_SIZE);
}

// Runs `job` through a chunking stage and hands back what it emitted.
struct ChunkingRun {
  uint64_t done = 0;
  std::vector<std::unique_ptr<Job>> emitted;
};

ChunkingRun runChunking(std::unique_ptr<Job> job) {
  ChunkingModule stage;
  ChunkingRun result;
  Module::Report report = 0;
  result.done = stage.run(
      std::move(job),
      [&](std::unique_ptr<Job>& out, int next) {
        EXPECT_EQ(next, -1);
        result.emitted.push_back(std::move(out));
      },
      report);
  return result;
}

FileJob& onlyJob(ChunkingRun& run) {
  EXPECT_EQ(run.emitted.size(), 1u);
  return dynamic_cast<FileJob&>(*run.emitted.at(0));
}

TEST(ChunkingTest, ZeroBlocksBecomeZeroAndOthersGetTheirDigest) {
  auto job = std::make_unique<OrderedFileJob>(chunkingFile(), JobType::JobData, 8192, 3);
  job->addChunk(filledChunk(0));
  job->addChunk(filledChunk(0, 4095));
  job->addChunk(filledChunk('x'));
  ChunkingRun run = runChunking(std::move(job));
  EXPECT_EQ(run.done, 3 * CHUNK_SIZE);
  FileJob& out = onlyJob(run);
  EXPECT_EQ(out.seqId, 3u);
  ASSERT_EQ(out.chunks.size(), 3u);

  auto it = out.chunks.begin();
  EXPECT_EQ(it->type, ChunkType::Zero);
  EXPECT_EQ(it->fingerprint, zeroBlockFingerprint());
  EXPECT_FALSE(it->data);
  EXPECT_EQ(it->offset, 8192u);

  for (size_t nonZeroAt : {size_t{4095}, size_t{CHUNK_SIZE}}) {
    ++it;
    const Chunk expected = filledChunk(nonZeroAt == 4095 ? 0 : 'x', nonZeroAt);
    Fingerprint digest{};
    SHA256(reinterpret_cast<const unsigned char*>(expected.cdata()), CHUNK_SIZE, digest.data());
    EXPECT_EQ(it->type, ChunkType::Raw);
    ASSERT_TRUE(it->data);
    EXPECT_EQ(std::memcmp(it->data.get(), expected.cdata(), CHUNK_SIZE), 0);
    EXPECT_EQ(it->fingerprint, digest);
  }
}

TEST(ChunkingTest, RunsPassUntouchedAndDataLessRecordsCount) {
  auto zeroRun = std::make_unique<OrderedFileJob>(chunkingFile(), JobType::JobZero, 0, 1);
  zeroRun->addChunk(ChunkType::Zero, 5 * CHUNK_SIZE);
  ChunkingRun zero = runChunking(std::move(zeroRun));
  EXPECT_EQ(zero.done, 0u);
  EXPECT_EQ(onlyJob(zero).jobType, JobType::JobZero);
  EXPECT_EQ(onlyJob(zero).chunkNum, 5u);

  auto mixed = std::make_unique<OrderedFileJob>(chunkingFile(), JobType::JobData, 0, 2);
  mixed->addChunk(filledChunk('r'));
  mixed->_addChunk(ChunkType::Zero, CHUNK_SIZE, CHUNK_SIZE);
  mixed->_addChunk(ChunkType::Hole, 2 * CHUNK_SIZE, CHUNK_SIZE);
  ChunkingRun run = runChunking(std::move(mixed));
  EXPECT_EQ(run.done, 12288u);
  std::vector<ChunkType> types;
  for (const ChunkInfo& c : onlyJob(run).chunks) types.push_back(c.type);
  EXPECT_EQ(types, (std::vector<ChunkType>{ChunkType::Raw, ChunkType::Zero, ChunkType::Hole}));
}

TEST(ChunkingTest, RefusesBadRecordsAndForeignJobs) {
  struct Case {
    const char* name;
    std::function<void(OrderedFileJob&)> fill;
    std::string message;
    bool invalidArgument;
  };
  const std::vector<Case> cases = {
      {"short raw", [](OrderedFileJob& j) { j._addChunk(ChunkInfo(0, std::make_unique<char[]>(4095), 4095)); },
       "Invalid chunk size[4095]", false},
      {"raw without data", [](OrderedFileJob& j) { j._addChunk(ChunkInfo(0, nullptr, CHUNK_SIZE)); },
       "Invalid chunk size[0]", false},
      {"already new",
       [](OrderedFileJob& j) {
         ChunkInfo c(0, filledChunk('n').release(), CHUNK_SIZE);
         c.setNewType();
         j._addChunk(std::move(c));
       },
       "Invalid chunk type[1]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = std::make_unique<OrderedFileJob>(chunkingFile(), JobType::JobData, 0, 0);
    c.fill(*job);
    ChunkingModule stage;
    Module::Report report = 0;
    bool emitted = false;
    auto call = [&] {
      stage.run(
          std::move(job), [&](std::unique_ptr<Job>&, int) { emitted = true; }, report);
    };
    const std::string message = c.invalidArgument ? raisedMessage<ex::InvalidArgument>(call)
                                                  : raisedMessage<ex::DedupEngine::DedupException>(call);
    EXPECT_EQ(messageTail(message), c.message);
    EXPECT_FALSE(emitted);
  }

  ChunkingModule stage;
  Module::Report report = 0;
  const EmitFn ignore = [](std::unique_ptr<Job>&, int) {};
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>(
                [&] { stage.run(std::make_unique<FileJob>(chunkingFile(), JobType::JobData, 0), ignore, report); })),
            "Error: wrong input job type");
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { stage.run(nullptr, ignore, report); })),
            "Error: wrong input job type");
}

}  // namespace
}  // namespace DedupEngine
