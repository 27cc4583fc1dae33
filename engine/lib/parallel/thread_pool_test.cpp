/*
 * Runs real pools with small chains of stages and checks the scheduling rules: the limit on posted
 * jobs, one job at a time in per-queue mode, the hold after an end of file, and where errors go.
 * Gates keep jobs inside a module while a test inspects the pool's own statistics. The session's
 * log collects what chains and pools announce, and the tests wait for entries in it instead of
 * sleeping. A stress test at the end accounts for each job across three shared pools.
 */
#include <tolvdedup-engine/parallel/thread_pool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include <tolvkit/exception/classes.h>
#include <tolvkit/testing/eventually.h>
#include <tolvkit/testing/raised_message.h>

#include <tolvdedup-engine/parallel/job_chain.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/profile.h>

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

// Counts concurrent runs of a module and the most seen at once.
struct Concurrency {
  // Call it on entering a module and leave() before returning; the counters are atomic because
  // several workers run the same module.
  void enter() {
    const int now = ++running;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so if this thread counted
    // 3 and another has just stored 4, the loop ends and 4 stays.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {}
    ++started;
  }
  void leave() {
    --running;
    ++finished;
  }
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};

class ThreadPoolTest : public ::testing::Test {
 protected:
  // Errors of the pool go to the session's log, where the tests find them with the prefix "pool
  // error".
  std::shared_ptr<ThreadPool> pool(ThreadPoolMode mode, int threads, ModuleType type = ModuleType::Chunking) {
    return std::make_shared<ThreadPool>(type, mode, threads, session.poolErrors);
  }
  // Ignores the full flag, so the tests using it rely on the queue accepting jobs beyond its
  // capacity or stay below it.
  void enqueue(const std::shared_ptr<JobChain>& chain, uint64_t id, bool eof = false) {
    bool full = false;
    chain->enqueue(std::make_unique<TestJob>(id, eof), full);
  }
  // Polls the pool's own report until `ready` holds (30 s at most).
  static bool waitForStats(ThreadPool& p, const std::function<bool(const std::vector<ThreadPool::Statistic>&)>& ready) {
    // Each try asks the control thread, so the figures in one report belong together.
    return tolvkit::testing::eventually([&] { return ready(p.info()); }, std::chrono::seconds(30));
  }

  // A stage whose jobs count themselves in `c` and wait at `gate` while they run.
  static void thenHeldStage(JobChain& chain, const std::shared_ptr<ThreadPool>& shared, size_t capacity, Gate& gate,
                            Concurrency& c) {
    // The module keeps references to the gate and the counters, so both must live until the last
    // job has left the stage.
    chain.then(std::make_unique<FnModule>([&](std::unique_ptr<Job>, const EmitFn&, Module::Report&) {
                 c.enter();
                 gate.pass();
                 c.leave();
                 return uint64_t{0};
               }),
               shared, capacity);
  }

  Session session;
};

// With 4 threads the pool posts 8 jobs at most. The closed gate keeps the first 4 inside the
// module, so the 12 jobs settle into a state that can be checked.
TEST_F(ThreadPoolTest, AtMostTwiceTheThreadsArePosted) {
  auto shared = pool(ThreadPoolMode::PARALLEL, 4);
  auto chain = session.chain(1);
  Gate gate;
  Concurrency c;
  thenHeldStage(*chain, shared, 64, gate, c);
  for (uint64_t i = 0; i < 12; ++i) enqueue(chain, i);
  // 4 running, 4 waiting in the worker context, 4 left in the queue.
  ASSERT_TRUE(waitForStats(*shared, [&](const auto& s) { return s.at(0).busyWorkerCount == 8 && c.running == 4; }));
  const ThreadPool::Statistic stat = shared->info().at(0);
  EXPECT_EQ(stat.queueLength, 4);
  EXPECT_EQ(stat.workingCount, 8);
  EXPECT_EQ(stat.chainName, "1");
  EXPECT_EQ(c.most.load(), 4);
  gate.open();
  // The chain turns idle only when all 12 jobs are accounted for, so the remaining 4 must have
  // been dispatched after the gate opened.
  ASSERT_TRUE(session.log.waitCount("idle", 1));
  EXPECT_EQ(c.finished.load(), 12);
  testing::retire(session, chain);
}

// Four threads are free, yet the stage must use one at a time and keep the order of its queue.
TEST_F(ThreadPoolTest, PerQueueModeRunsOneJobOfAStageAtATime) {
  auto shared = pool(ThreadPoolMode::PER_QUEUE_PER_THREAD, 4);
  auto chain = session.chain(2);
  Concurrency c;
  std::vector<uint64_t> order;  // one run at a time, so unguarded
  chain->then(std::make_unique<FnModule>([&](std::unique_ptr<Job> job, const EmitFn&, Module::Report&) {
                c.enter();
                order.push_back(testing::jobId(*job));
                // Gives another worker the chance to enter the stage, so a second job posted too
                // early would show up in the maximum.
                std::this_thread::yield();
                c.leave();
                return uint64_t{0};
              }),
              shared, 64);
  for (uint64_t i = 0; i < 20; ++i) enqueue(chain, i);
  // The count rises inside the module, before the job is reported back. The check on the chain
  // makes sure that the bookkeeping is finished too.
  ASSERT_TRUE(session.log.waitUntil([&](const auto&) { return c.finished == 20 && !chain->hasJob(); }));
  EXPECT_EQ(c.most.load(), 1);
  std::vector<uint64_t> expected(20);
  for (uint64_t i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  testing::retire(session, chain);
}

TEST_F(ThreadPoolTest, EndOfFileHoldsAParallelStageUntilItsJobsAreDone) {
  auto shared = pool(ThreadPoolMode::PARALLEL, 4);
  auto chain = session.chain(3);
  Gate gate;
  Concurrency c;
  // Holds the number of jobs finished when the first later job started; -1 means none has started.
  std::atomic<int> finishedBeforeLater{-1};
  chain->then(std::make_unique<FnModule>([&](std::unique_ptr<Job> job, const EmitFn&, Module::Report&) {
                c.enter();
                const uint64_t id = testing::jobId(*job);
                if (id >= 4) {
                  int expected = -1;
                  // Only the first of jobs 4 and 5 replaces the -1; for the other one the exchange
                  // fails and changes nothing.
                  finishedBeforeLater.compare_exchange_strong(expected, c.finished.load());
                } else {
                  gate.pass();
                }
                c.leave();
                return uint64_t{0};
              }),
              shared, 64);
  for (uint64_t i = 0; i < 6; ++i) enqueue(chain, i, i == 3);
  // Jobs 0-3 (3 ends the file) run; 4 and 5 wait although workers are free.
  ASSERT_TRUE(
      waitForStats(*shared, [](const auto& s) { return s.at(0).workingCount == 4 && s.at(0).queueLength == 2; }));
  // Four of the eight places are taken, so it is the end-of-file hold and not the worker limit
  // that keeps the last two jobs waiting.
  EXPECT_EQ(shared->info().at(0).busyWorkerCount, 4);
  gate.open();
  ASSERT_TRUE(session.log.waitCount("idle", 1));
  // All of jobs 0 to 3 had to finish before job 4 or 5 could start. Without the hold a lower
  // number could appear here.
  EXPECT_EQ(finishedBeforeLater.load(), 4);
  testing::retire(session, chain);
}

TEST_F(ThreadPoolTest, MemoryFullReports) {
  // Per-queue mode: the stage's own queue looks full while the module says so.
  auto perQueue = pool(ThreadPoolMode::PER_QUEUE_PER_THREAD, 1);
  auto chain = session.chain(4);
  std::atomic<int> runs{0};
  chain->then(std::make_unique<FnModule>([&](std::unique_ptr<Job> job, const EmitFn&, Module::Report& report) {
                ++runs;
                // Job 1 reports the memory as full and job 2 as free again, which gives one change
                // in each direction.
                report = testing::jobId(*job) == 1 ? Module::REPORT_MODULE_MEM_FULL : 0;
                return uint64_t{0};
              }),
              perQueue, 4);
  enqueue(chain, 1);
  // The flag is set on the control thread before the job is counted as done, so it can be read
  // once the chain is idle.
  ASSERT_TRUE(session.log.waitCount("idle", 1));
  EXPECT_TRUE(chain->info(0).moduleMemFull);
  bool full = false;
  chain->enqueue(std::make_unique<TestJob>(2), full);
  EXPECT_TRUE(full);  // empty queue, yet full to its producer
  ASSERT_TRUE(session.log.waitCount("idle", 2));
  EXPECT_FALSE(chain->info(0).moduleMemFull);
  ASSERT_TRUE(session.log.waitCount("head space", 1));  // the flag cleared below capacity
  testing::retire(session, chain);

  // Parallel mode does not support it: a pool error, and the job still counts as done.
  auto parallel = pool(ThreadPoolMode::PARALLEL, 2);
  auto other = session.chain(5);
  other->then(std::make_unique<FnModule>([](std::unique_ptr<Job>, const EmitFn&, Module::Report& report) {
                report = Module::REPORT_MODULE_MEM_FULL;
                return uint64_t{0};
              }),
              parallel, 4);
  enqueue(other, 1);
  ASSERT_TRUE(session.log.waitCount(
      "pool error not support REPORT_MODULE_MEM_FULL if thread mode is not per-queue-per-thread, mode[0]", 1));
  // The log covers the whole session: two idle entries came from the first chain, and this is the
  // third.
  ASSERT_TRUE(session.log.waitCount("idle", 3));
  EXPECT_FALSE(other->hasJob());
  testing::retire(session, other);
}

// Each job fails in another way. All three must arrive on the stage's error channel, and a failed
// job must still let the chain turn idle.
TEST_F(ThreadPoolTest, FailedJobsGoToTheStageErrorChannel) {
  auto shared = pool(ThreadPoolMode::PARALLEL, 2);
  auto chain = session.chain(6);
  chain->then(std::make_unique<FnModule>([](std::unique_ptr<Job> job, const EmitFn&, Module::Report&) -> uint64_t {
                switch (testing::jobId(*job)) {
                  case 1: throw std::bad_alloc();
                  case 2: throw std::runtime_error("disk on fire");
                  default: TOLV_THROW(ex::DedupEngine::DedupException, "engine says no");
                }
              }),
              shared, 4);
  for (uint64_t i = 1; i <= 3; ++i) {
    enqueue(chain, i);
    // Waiting after each job gives one idle entry per job, so the i-th entry proves that job i is
    // finished.
    ASSERT_TRUE(session.log.waitCount("idle", i));
  }
  // The text of bad_alloc is kept as it is, a foreign exception is wrapped with its text in
  // brackets, and the engine's own message stays unchanged.
  EXPECT_EQ(session.log.count(std::string("error ") + std::bad_alloc().what()), 1u);
  EXPECT_EQ(session.log.count("error unknown exception [disk on fire]"), 1u);
  EXPECT_EQ(session.log.count("error engine says no"), 1u);
  testing::retire(session, chain);
}

TEST_F(ThreadPoolTest, StopReturnsOnlyOnceTheRunningJobHasLeftItsStage) {
  auto shared = pool(ThreadPoolMode::PARALLEL, 1);
  auto chain = session.chain(9);
  Gate gate;
  Concurrency c;
  thenHeldStage(*chain, shared, 4, gate, c);
  enqueue(chain, 1);
  // The job has to be inside the module before the stop begins; a job still waiting could be
  // dropped and never counted.
  ASSERT_TRUE(waitForStats(*shared, [&](const auto&) { return c.running == 1; }));
  // Whoever stops the pool next releases the stages: no job may still be inside one.
  std::atomic<int> finishedAtStop{-1};
  std::thread stopper([&] {
    shared->stop();
    // Read right after stop() returns. A stop that did not wait for the worker could leave 0 here.
    finishedAtStop = c.finished.load();
  });
  gate.open();
  stopper.join();
  EXPECT_EQ(1, finishedAtStop.load());
  // There is nothing to detach, since stop() has already cleared the pool's stages.
  chain->release();
}

TEST_F(ThreadPoolTest, RegistrationLimitsAndArguments) {
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>(
                [&] { ThreadPool(ModuleType::Chunking, ThreadPoolMode::PARALLEL, 0, session.poolErrors); })),
            "Error: invalid thread counts [0] or no error notificator");
  // A missing notifier gives the same message as a bad thread count, so the 1 shown here is a
  // valid count.
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>(
                [&] { ThreadPool(ModuleType::Chunking, ThreadPoolMode::PARALLEL, 1, nullptr); })),
            "Error: invalid thread counts [1] or no error notificator");
  auto shared = pool(ThreadPoolMode::PARALLEL, 1, ModuleType::Deduping);
  EXPECT_EQ(shared->name(), "deduping");

  std::vector<std::shared_ptr<JobChain>> chains;
  // Four chains with 64 stages each make exactly 256, the most one pool accepts.
  for (int c = 0; c < 4; ++c) {
    chains.push_back(session.chain(static_cast<uint8_t>(c)));
    for (int s = 0; s < MAX_STAGE_ID; ++s) chains.back()->then(testing::forwarder(), shared, 4);
  }
  EXPECT_EQ(shared->info().size(), 256u);
  auto extra = session.chain(9);
  extra->then(testing::forwarder(), shared, 4);  // returns although the pool refused it
  ASSERT_TRUE(session.log.waitCount("error stage number can not exceed [256]", 1));
  EXPECT_EQ(shared->info().size(), 256u);

  // Stage numbers end at 63. The bad number is refused before the channel is touched, so an
  // uninitialised one will do.
  Notify unused;
  EXPECT_EQ(messageTail(raisedMessage<ex::InvalidArgument>([&] { shared->monitorJobPop(extra, 0, 64, unused); })),
            "bad parameter: [64], lower[-1], upper[64]");
  for (const auto& chain : chains) testing::retire(session, chain);
  EXPECT_TRUE(shared->info().empty());
  extra->detach();  // never registered
  // The refused stage has no entry in the pool, so the failed detach is reported as a pool error
  // and not through the stage.
  ASSERT_TRUE(session.log.waitCount("pool error not found stage of [9], [0]", 1));
  extra->release();
}

// The stage registry changes on the control thread while another thread asks for it.
TEST_F(ThreadPoolTest, InfoIsSafeWhileStagesComeAndGo) {
  auto shared = pool(ThreadPoolMode::PARALLEL, 2);
  std::atomic<bool> stop{false};
  std::atomic<size_t> reads{0};
  // Asks from a thread outside the pool, which takes the path that posts the question and waits
  // for the answer.
  std::thread reader([&] {
    while (!stop) {
      // Each row must come from a complete entry, even while stages are being attached and
      // detached.
      for (const auto& s : shared->info()) EXPECT_FALSE(s.chainName.empty());
      ++reads;
    }
  });
  for (int round = 0; round < 20; ++round) {
    auto chain = session.chain(static_cast<uint8_t>(round));
    for (int s = 0; s < 4; ++s) chain->then(testing::forwarder(), shared, 4);
    testing::retire(session, chain);
  }
  // Makes sure that at least one report was taken, or the test could pass without having read
  // anything.
  ASSERT_TRUE(session.log.waitUntil([&](const auto&) { return reads > 0; }));
  stop = true;
  reader.join();
  EXPECT_TRUE(shared->info().empty());
}

TEST_F(ThreadPoolTest, ProfilesAddUpWhenProfiling) {
  // The flag is needed: without it the steps run untimed and the counts below would stay at 0.
  auto shared =
      std::make_shared<ThreadPool>(ModuleType::Chunking, ThreadPoolMode::PARALLEL, 1, session.poolErrors, FLAG_PROFILE);
  auto chain = session.chain(1);
  chain->then(testing::forwarder(), shared, 4);
  chain->then(testing::sink(session.log), shared, 4);
  enqueue(chain, 1);
  ASSERT_TRUE(session.log.waitCount("idle", 1));
  testing::retire(session, chain);
  const auto profile = shared->getProfile();
  // One job passes through two stages, which makes exactly two executions.
  EXPECT_EQ(profile->timer(Utils::Profile::IDX_EXEC_MODULE).count(), 2u);
  // A lower bound only, because each event brings a dispatch round and the number of events
  // depends on timing.
  EXPECT_GE(profile->timer(Utils::Profile::IDX_DISPATCH).count(), 2u);
}

// Three streams share the pools of a fast, a slow one-at-a-time and a final stage;
// some jobs fail. Every job ends exactly once: delivered or reported failed.
TEST_F(ThreadPoolTest, StressSharedPoolsLoseNoJob) {
  constexpr uint64_t kJobs = 1000;
  // Decides from the numbers alone, so the modules and the final check agree on which jobs fail.
  // Job 4 of chain 1 fails in stage 0, for example: 28 + 13 + 0 = 41.
  const auto fails = [](uint64_t chain, uint64_t id, uint64_t stage) {
    return (id * 7 + chain * 13 + stage) % 41 == 0;
  };
  auto first = pool(ThreadPoolMode::PARALLEL, 2, ModuleType::Chunking);
  auto slow = pool(ThreadPoolMode::PER_QUEUE_PER_THREAD, 2, ModuleType::Buffering);
  auto last = pool(ThreadPoolMode::PARALLEL, 2, ModuleType::Composing);
  std::mutex mutex;
  std::map<uint64_t, std::multiset<uint64_t>> delivered;
  std::vector<std::shared_ptr<JobChain>> chains;
  for (uint64_t c = 0; c < 3; ++c) {
    auto chain = session.chain(static_cast<uint8_t>(c));
    // The chain and stage numbers are captured by value because the module outlives the loop
    // round. The rest is captured by reference and lives until the end of the test.
    const auto step = [&, c](uint64_t stage) {
      return std::make_unique<FnModule>([&, c, stage](std::unique_ptr<Job> job, const EmitFn& emit, Module::Report&) {
        const uint64_t id = testing::jobId(*job);
        if (fails(c, id, stage)) {
          TOLV_THROW(ex::DedupEngine::DedupException, "chain %llu job %llu", static_cast<unsigned long long>(c),
                     static_cast<unsigned long long>(id));
        }
        if (stage == 1) {
          // Slows the middle stage, so that its queue fills up and holds back the stage before it.
          for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
        }
        if (stage < 2) {
          emit(job, -1);
        } else {
          // Two workers of the last pool can be in this stage at once, for one chain or for
          // different ones.
          std::lock_guard lock(mutex);
          delivered[c].insert(id);
        }
        return uint64_t{1};
      });
    };
    chain->then(step(0), first, 8);
    chain->then(step(1), slow, 8);
    chain->then(step(2), last, 8);
    chains.push_back(chain);
  }
  // The session feeds all three streams, pausing a stream while its head queue is full.
  for (uint64_t id = 0; id < kJobs; ++id) {
    for (uint64_t c = 0; c < 3; ++c) {
      // Taken before the job goes in: the space message may arrive before the wait begins, and a
      // later count would already include it.
      const size_t spaceBefore = session.log.count("head space");
      bool full = false;
      chains[c]->enqueue(std::make_unique<TestJob>(id), full);
      if (full) {
        ASSERT_TRUE(session.log.waitCount("head space", spaceBefore + 1));
      }
    }
  }
  ASSERT_TRUE(session.log.waitUntil([&](const auto&) {
    for (const auto& chain : chains) {
      if (chain->hasJob()) return false;
    }
    return true;
  })) << "hang";
  std::map<std::string, int> errors;
  for (const auto& e : session.log.events()) {
    // Picks entries that begin with "error ", which leaves out those of the pool, as they begin
    // with "pool error".
    if (e.rfind("error ", 0) == 0) ++errors[e];
  }
  size_t expectedFailures = 0;
  for (uint64_t c = 0; c < 3; ++c) {
    for (uint64_t id = 0; id < kJobs; ++id) {
      // A job that fails in one stage never reaches the next, so it gives a single error even if
      // later stages would have failed it too.
      const bool failed = fails(c, id, 0) || fails(c, id, 1) || fails(c, id, 2);
      const std::string error = "error chain " + std::to_string(c) + " job " + std::to_string(id);
      // The multiset counts repeats, so a job delivered twice is found just like a lost one.
      EXPECT_EQ(delivered[c].count(id), failed ? 0u : 1u) << error;
      EXPECT_EQ(errors[error], failed ? 1 : 0) << error;
      expectedFailures += failed ? 1 : 0;
    }
  }
  // Guards against a failure rule that never applies, which would leave the error path untested.
  EXPECT_GT(expectedFailures, 0u);
  // Failing jobs are a matter for their stages; an entry from the pool itself would mean broken
  // bookkeeping.
  for (const auto& e : session.log.events()) EXPECT_NE(e.rfind("pool error", 0), 0u) << e;
  for (const auto& chain : chains) testing::retire(session, chain);
}

}  // namespace
}  // namespace DedupEngine::Parallel
