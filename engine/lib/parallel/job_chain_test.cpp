/*
 * Drives JobChain with real thread pools and small lambda modules, and checks routing, the idle
 * signal, stepwise flushing and refused calls. The test thread plays the session: it adds stages,
 * enqueues TestJobs and waits in session.log for events written by the callbacks and modules.
 * Waiting for "idle" is what orders the two sides, because flush throws while a job is still
 * counted. A Gate holds a module inside its run where a test must look at a busy chain.
 */
#include <tolvdedup-engine/parallel/job_chain.h>

#include <gtest/gtest.h>

#include <atomic>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/parallel/thread_pool.h>
#include <tolvdedup-engine/repository/move_file.h>
#include <tolvdedup-engine/util/exception.h>

#include "parallel_test_support.h"

namespace DedupEngine::Parallel {
namespace {

namespace ex = tolvkit::exception;
using DedupEngine::EmitFn;
using testing::FnModule;
using testing::Gate;
using testing::Session;
using testing::TestJob;
using tolvkit::testing::messageTail;
using tolvkit::testing::raisedMessage;

// The least a module can hand back from flush: it reports itself as not empty and carries the
// module type, by which the test recognises it.
class MarkerFiles : public ModuleTempFiles {
 public:
  explicit MarkerFiles(ModuleType type) : ModuleTempFiles(1, type) {}
  std::list<FileMoved> dumpMovedFiles(const Repository&, uint64_t) override { return {}; }
  void merge(const std::unique_ptr<ModuleTempFiles>&) override {}
  bool empty() const override { return false; }
};

class JobChainTest : public ::testing::Test {
 protected:
  std::shared_ptr<ThreadPool> pool(ThreadPoolMode mode = ThreadPoolMode::PARALLEL, int threads = 2) {
    return std::make_shared<ThreadPool>(ModuleType::Chunking, mode, threads, session.poolErrors);
  }
  // Returns what the chain reported through full. An exception from enqueue passes through, which
  // the refusal tests depend on.
  bool enqueue(const std::shared_ptr<JobChain>& chain, uint64_t id) {
    bool full = false;
    chain->enqueue(std::make_unique<TestJob>(id), full);
    return full;
  }

  Session session;
};

TEST_F(JobChainTest, EmitsAreRoutedOnlyToNextStages) {
  auto shared = pool();
  auto chain = session.chain(5);
  // Atomic because the test thread sets it while a pool thread reads it.
  std::atomic<int> target{-1};
  chain->then(testing::forwarder(), shared, 4);
  chain->then(std::make_unique<FnModule>([&](std::unique_ptr<Job> job, const EmitFn& emit, Module::Report&) {
                emit(job, target.load());
                return uint64_t{0};
              }),
              shared, 4);
  enqueue(chain, 1);  // stage 1 is the last: -1 names no stage
  // Each wait lets the job read target before the next value is set. Idle arrives although the
  // emit failed, so a failing module still gets its job counted as done.
  ASSERT_TRUE(session.log.waitCount("idle", 1));
  target = 0;  // stage 0 feeds stage 1, not the other way round
  enqueue(chain, 2);
  ASSERT_TRUE(session.log.waitCount("idle", 2));
  // Stage 9 does not exist, so the index check answers before the routing check does.
  target = 9;
  enqueue(chain, 3);
  ASSERT_TRUE(session.log.waitCount("idle", 3));
  const std::vector<std::string> errors = {"error failed to search next stage: stage[1]",
                                           "error failed to check next stage: stage[1], next_stage[0], name[5]",
                                           "error bad parameter: [9], lower[-1], upper[2]"};
  std::vector<std::string> seen;
  for (const auto& e : session.log.events()) {
    // The log also holds idle events; just the errors are compared, in the order the jobs were
    // sent.
    if (e.rfind("error ", 0) == 0) seen.push_back(e);
  }
  EXPECT_EQ(seen, errors);
  EXPECT_FALSE(chain->hasJob());
  testing::retire(session, chain);
}

TEST_F(JobChainTest, IdleOnlyWhenEveryEmittedJobIsDone) {
  auto shared = pool(ThreadPoolMode::PARALLEL, 4);
  auto chain = session.chain(1);
  Gate gate;
  chain->then(std::make_unique<FnModule>([&](std::unique_ptr<Job> job, const EmitFn& emit, Module::Report&) {
                for (uint64_t i = 1; i <= 3; ++i) {
                  // Job 4 splits into 41, 42 and 43, the ids looked for below.
                  std::unique_ptr<Job> part = std::make_unique<TestJob>(testing::jobId(*job) * 10 + i);
                  emit(part, -1);
                  EXPECT_EQ(part, nullptr);  // moved into the queue
                }
                session.log.add("split");
                return uint64_t{3};
              }),
              shared, 8);
  chain->then(std::make_unique<FnModule>([&](std::unique_ptr<Job> job, const EmitFn&, Module::Report&) {
                gate.pass();
                session.log.add("done " + std::to_string(testing::jobId(*job)));
                return uint64_t{1};
              }),
              shared, 8);
  enqueue(chain, 4);
  // The splitting job is done while its three parts wait at the gate.
  ASSERT_TRUE(session.log.waitCount("split", 1));
  // "split" is logged before the first job is reported done, so the count is 4 or already 3 here.
  // Both are above zero, and the closed gate keeps the parts from lowering it further.
  EXPECT_TRUE(chain->hasJob());
  EXPECT_EQ(session.log.count("idle"), 0u);
  gate.open();
  ASSERT_TRUE(session.log.waitCount("idle", 1));
  EXPECT_EQ(session.log.count("done 41") + session.log.count("done 42") + session.log.count("done 43"), 3u);
  // One signal for the whole family of jobs, not one per part.
  EXPECT_EQ(session.log.count("idle"), 1u);
  EXPECT_FALSE(chain->hasJob());
  testing::retire(session, chain);
}

// Five stages in a row, flushed twice over. In the first round stage 2 returns files, in the
// second it emits a job; both must stop the step after stage 2 and leave 3 and 4 for the next
// call.
TEST_F(JobChainTest, FlushGoesStageByStageAndStopsWhereWorkAppears) {
  auto shared = pool();
  auto chain = session.chain(2);
  std::vector<int> flushed;  // only the session's thread flushes
  bool emitAtTwo = false;
  for (int i = 0; i < 5; ++i) {
    chain->then(std::make_unique<FnModule>(
                    [i](std::unique_ptr<Job> job, const EmitFn& emit, Module::Report&) {
                      // Stage 4 is the last one, and emitting with -1 from there would throw.
                      if (i < 4) emit(job, -1);
                      return uint64_t{0};
                    },
                    [&, i](const EmitFn& emit) -> std::unique_ptr<ModuleTempFiles> {
                      // Recorded before the stage decides on its result, so the vector shows how
                      // far a step got.
                      flushed.push_back(i);
                      if (i != 2) return nullptr;
                      if (emitAtTwo) {
                        std::unique_ptr<Job> job = std::make_unique<TestJob>(99);
                        emit(job, -1);
                        return nullptr;
                      }
                      return std::make_unique<MarkerFiles>(ModuleType::Addressing);
                    }),
                shared, 4);
  }
  // Stage 2 hands back files: the first step stops there, the next goes on at stage 3.
  FlushResult first = chain->flush();
  EXPECT_TRUE(first.isContinue);
  EXPECT_FALSE(first.isEnqueue);
  ASSERT_NE(first.tempFiles, nullptr);
  EXPECT_EQ(first.tempFiles->type, ModuleType::Addressing);
  // Between two steps the chain is still in flush mode although nothing is running, hence
  // flush[1].
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { enqueue(chain, 1); })),
            "illegal to enqueue job into flush/finished chain: flush[1], finish[0]");
  // Stages 3 and 4 yield nothing, so this step runs to the end of the list and switches the mode
  // off.
  FlushResult second = chain->flush();
  EXPECT_FALSE(second.isContinue);
  EXPECT_FALSE(second.isEnqueue);
  EXPECT_EQ(second.tempFiles, nullptr);
  EXPECT_EQ(flushed, (std::vector<int>{0, 1, 2, 3, 4}));

  // Stage 2 emits: wait for idle, then stages 3 and 4.
  flushed.clear();
  emitAtTwo = true;
  // Later waits count from here, so an idle event from before cannot satisfy them.
  const size_t idleBefore = session.log.count("idle");
  FlushResult emitted = chain->flush();
  EXPECT_TRUE(emitted.isContinue);
  EXPECT_TRUE(emitted.isEnqueue);
  // Job 99 goes through stages 3 and 4 first. Without this wait, the next flush could find a
  // nonzero count and throw.
  ASSERT_TRUE(session.log.waitCount("idle", idleBefore + 1));
  FlushResult rest = chain->flush();
  EXPECT_FALSE(rest.isContinue);
  // Each stage was flushed once: the second call went on at stage 3 and did not start over.
  EXPECT_EQ(flushed, (std::vector<int>{0, 1, 2, 3, 4}));

  enqueue(chain, 7);  // flush mode is off again
  ASSERT_TRUE(session.log.waitCount("idle", idleBefore + 2));
  chain->finish();
  EXPECT_TRUE(chain->isFinish());
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { enqueue(chain, 1); })),
            "illegal to enqueue job into flush/finished chain: flush[0], finish[1]");
  testing::retire(session, chain);
}

TEST_F(JobChainTest, FlushOnlyWhileIdle) {
  auto shared = pool();
  auto chain = session.chain(3);
  Gate gate;
  chain->then(std::make_unique<FnModule>([&](std::unique_ptr<Job>, const EmitFn&, Module::Report&) {
                gate.pass();
                return uint64_t{0};
              }),
              shared, 4);
  enqueue(chain, 1);
  // No need to wait for the worker to start: enqueue itself raised the count to 1, and the gate
  // keeps it there.
  EXPECT_EQ(messageTail(raisedMessage<ex::DedupEngine::DedupException>([&] { chain->flush(); })),
            "can not flush job chain: [1]");
  gate.open();
  ASSERT_TRUE(session.log.waitCount("idle", 1));
  // A module without a flush function gives an empty result, and with one stage the list is used
  // up in a single call.
  const FlushResult plain = chain->flush();  // base flush: nothing emitted, no files
  EXPECT_FALSE(plain.isContinue);
  EXPECT_FALSE(plain.isEnqueue);
  testing::retire(session, chain);
}

// Goes through the refusals of then, enqueue and info and checks that a refused call leaves no
// stage behind.
TEST_F(JobChainTest, BuildingRefusesWithoutAddingAStage) {
  auto shared = pool();
  auto chain = session.chain(4);
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { chain->then(testing::forwarder(), nullptr, 4); })),
            "bad parameter");
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { chain->then(testing::forwarder(), shared, 0); })),
            "bad parameter: [0], min:[1]");
  bool full = false;
  // The job and the flags are fine; a chain without stages has no head queue to put it in.
  EXPECT_EQ(
      messageTail(raisedMessage<ex::InvalidArgument>([&] { chain->enqueue(std::make_unique<TestJob>(1), full); })),
      "bad parameter: [0]");
  // The first id is 0, which also shows that the two refused calls above added nothing. A capacity
  // of 1 will do, as no job is sent.
  for (int i = 0; i < MAX_STAGE_ID; ++i) EXPECT_EQ(chain->then(testing::forwarder(), shared, 1), i);
  // Ids 0 to 63 are taken, so the next would be 64, which equals the exclusive upper bound.
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { chain->then(testing::forwarder(), shared, 4); })),
            "bad parameter: [64], lower[-1], upper[64]");
  EXPECT_EQ(chain->stageCount(), MAX_STAGE_ID);
  EXPECT_EQ(chain->info(0).chainName, "4");
  // Same text as above but from the stage lookup, where the upper bound is the current stage
  // count, here also 64.
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { chain->info(64); })),
            "bad parameter: [64], lower[-1], upper[64]");
  testing::retire(session, chain);
}

}  // namespace
}  // namespace DedupEngine::Parallel
