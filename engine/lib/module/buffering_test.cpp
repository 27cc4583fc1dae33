/*
 * Checks the reordering stage through jobs told apart by sequence id. The fixture's emit records
 * each id and consumes the job, and feed() hands back the memory-full bit, so a case is a series
 * of arrivals compared with the ids let out and with the text from info(). The cases cover order,
 * both limits, refused input and a failing receiver.
 */
#include <tolvdedup-engine/module/buffering.h>

#include <gtest/gtest.h>

#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/repository/opened_file.h>
#include <tolvdedup-engine/util/chunk_map.h>
#include <tolvdedup-engine/util/exception.h>

namespace DedupEngine {
namespace {

namespace ex = tolvkit::exception;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// A data job of `records` data-less chunk records.
std::unique_ptr<Job> sequenced(uint64_t seq, uint64_t records = 1) {
  // One file object serves all jobs, as only ids and record counts matter here.
  static const auto file =
      std::make_shared<OpenedFile>(tolvkit::Path("/Users/a/buffered.bin"), nullptr, nullptr, 0, 0, "t");
  auto job = std::make_unique<FileJob>(file, JobType::JobData, seq);
  // Zero chunks need no buffer of data; the length gives one record per CHUNK_SIZE.
  if (records > 0) job->_addChunk(ChunkType::Zero, 0, records * CHUNK_SIZE);
  return job;
}

class BufferingTest : public ::testing::Test {
 protected:
  // Runs one job; returns the memory-full report bit.
  bool feed(std::unique_ptr<Job> job) {
    // Starts clear for each job, because run() only sets bits and does not clear them.
    Module::Report report = 0;
    EXPECT_EQ(stage.run(std::move(job), emit, report), 1u);
    return (report & Module::REPORT_MODULE_MEM_FULL) != 0;
  }

  BufferingModule stage{ModuleType::Buffering};
  std::vector<uint64_t> emitted;
  EmitFn emit = [this](std::unique_ptr<Job>& job, int next) {
    EXPECT_EQ(next, -1);
    emitted.push_back(dynamic_cast<SequentialJob&>(*job).seqId);
    job.reset();
  };
};

TEST_F(BufferingTest, RestoresSequenceOrder) {
  EXPECT_FALSE(feed(sequenced(2)));
  EXPECT_FALSE(feed(sequenced(0)));
  EXPECT_EQ(emitted, (std::vector<uint64_t>{0}));
  // Job 1 passes and releases 2, which moves the awaited id to 3.
  EXPECT_FALSE(feed(sequenced(1)));
  EXPECT_EQ(emitted, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(stage.info(),
            "{\n    \"file_buffer\": {\n        \"waitSeqID\": \"3\",\n        \"buffer\": \"\"\n    }\n}\n");
}

TEST_F(BufferingTest, InfoOfAFreshAndOfAWaitingStage) {
  EXPECT_EQ(stage.info(),
            "{\n    \"file_buffer\": {\n        \"waitSeqID\": \"0\",\n        \"buffer\": \"\"\n    }\n}\n");
  // Neither is next, so both wait, and info() lists them by id rather than by arrival.
  feed(sequenced(7));
  feed(sequenced(5));
  EXPECT_EQ(stage.info(),
            "{\n    \"file_buffer\": {\n        \"waitSeqID\": \"0\",\n        \"buffer\": \"5 7\"\n    }\n}\n");
}

TEST_F(BufferingTest, MemoryFullAtSixteenWaitingJobs) {
  for (uint64_t seq = 1; seq <= 15; ++seq) EXPECT_FALSE(feed(sequenced(seq))) << seq;
  // The limit counts waiting jobs, and the bit is set by the job that reaches it.
  EXPECT_TRUE(feed(sequenced(16)));
  // The in-order job lets everything out and reports the flag clear.
  EXPECT_FALSE(feed(sequenced(0)));
  // Job 0 itself and the 16 that waited.
  EXPECT_EQ(emitted.size(), 17u);
  EXPECT_EQ(emitted.back(), 16u);
}

TEST_F(BufferingTest, MemoryFullAtEightThousandBufferedRecords) {
  EXPECT_FALSE(feed(sequenced(1, 8191)));
  // Releases job 1 and takes its 8191 records off the count; otherwise the next 4096 would already
  // be over the limit.
  EXPECT_FALSE(feed(sequenced(0)));
  EXPECT_FALSE(feed(sequenced(3, 4096)));
  // 4096 + 4096 = 8192 reaches the limit, although neither job does alone.
  EXPECT_TRUE(feed(sequenced(4, 4096)));
  EXPECT_FALSE(feed(sequenced(2)));
  EXPECT_EQ(emitted, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  // Released records no longer count.
  EXPECT_FALSE(feed(sequenced(6, 8191)));
}

TEST_F(BufferingTest, RepeatsAndForeignJobsAreRefusedWithoutChange) {
  feed(sequenced(0));
  feed(sequenced(2));
  Module::Report report = 0;
  struct Case {
    uint64_t seq;
    const char* message;
  };
  // Id 0 has already passed and id 2 is waiting; 1 is the id expected in both messages.
  for (const Case& c : {Case{0, "Invalid sequence ID[0][1]"}, Case{2, "Invalid sequence ID[2][1]"}}) {
    EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { stage.run(sequenced(c.seq, 3), emit, report); })),
              c.message);
  }
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>(
                [&] { stage.run(std::make_unique<UploadingJob>(sequenced(1)), emit, report); })),
            "Error: wrong input job type");
  // A null job fails the same cast as a foreign type.
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { stage.run(nullptr, emit, report); })),
            "Error: wrong input job type");
  // Refusal comes before any counting or reporting.
  EXPECT_EQ(report, 0);
  EXPECT_EQ(stage.info(),
            "{\n    \"file_buffer\": {\n        \"waitSeqID\": \"1\",\n        \"buffer\": \"2\"\n    }\n}\n");
  // The job that waited is still the one released.
  feed(sequenced(1));
  EXPECT_EQ(emitted, (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(BufferingTest, AJobTheEmitRefusesStaysWaiting) {
  feed(sequenced(1));
  int calls = 0;
  const EmitFn refuseSecond = [&](std::unique_ptr<Job>& job, int) {
    // Call 1 is job 0, call 2 the waiting job 1; throwing before the reset leaves ownership with
    // the stage.
    if (++calls == 2) TOLV_THROW(ex::Exception, "queue gone");
    job.reset();
  };
  Module::Report report = 0;
  EXPECT_THROW(stage.run(sequenced(0), refuseSecond, report), ex::Exception);
  // The chain fails with the emit; the job it refused is still held, not lost.
  EXPECT_EQ(stage.info(),
            "{\n    \"file_buffer\": {\n        \"waitSeqID\": \"1\",\n        \"buffer\": \"1\"\n    }\n}\n");
}

}  // namespace
}  // namespace DedupEngine
