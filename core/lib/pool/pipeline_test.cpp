#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/pool/pipeline.h>
#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/time/time.h>

namespace ex = tolvkit::exception;
using testing::ElementsAre;
using testing::EndsWith;
using testing::IsEmpty;
using tolvkit::Pipeline;
using tolvkit::testing::raisedMessage;

namespace {

// A move-only item that owns buffers, like the chunk reader's.
struct Block {
  int id = 0;
  std::unique_ptr<std::string> data;
};
using BlockPipeline = Pipeline<Block>;

// A shared item, like the restore's jobs; the test keeps weak references to see
// when the pipeline lets go of them.
struct Job {
  int id = 0;
};
using JobPtr = std::shared_ptr<Job>;
using JobPipeline = Pipeline<JobPtr>;

template <class T>
typename Pipeline<T>::NodeInfo node(typename Pipeline<T>::StageFunction func, uint32_t threads = 1,
                                    uint64_t queueSize = 4) {
  typename Pipeline<T>::NodeInfo info;
  info.threadNum = threads;
  info.queueSize = queueSize;
  info.func = std::move(func);
  return info;
}

template <class T>
typename Pipeline<T>::StageFunction forward() {
  return [](T&& item, typename Pipeline<T>::Emit emit, int) { emit(std::move(item)); };
}

bool allReleased(const std::vector<std::weak_ptr<Job>>& jobs) {
  for (const auto& job : jobs) {
    if (!job.expired()) return false;
  }
  return true;
}

TEST(PipelineTest, RefusesBadNodeLists) {
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([] { BlockPipeline p({}); }), EndsWith(" Empty node list"));

  struct Case {
    const char* name;
    BlockPipeline::NodeInfo bad;
    const char* message;
  };
  BlockPipeline::NodeInfo noWorkers = node<Block>(forward<Block>(), 0);
  BlockPipeline::NodeInfo noQueue = node<Block>(forward<Block>(), 1, 0);
  BlockPipeline::NodeInfo noStage = node<Block>(nullptr);
  const Case cases[] = {
      {"zero workers", noWorkers, " threadNum[0], storeList[0]"},
      {"zero capacity", noQueue, " Invalid size[0]"},
      {"no stage function", noStage, " null function pointer"},
  };
  for (const Case& c : cases) {
    // The nodes after the refused one were already started; they must be
    // cancelled, not left running or ending the process.
    const std::vector<BlockPipeline::NodeInfo> nodes{node<Block>(forward<Block>()), c.bad,
                                                     node<Block>([](Block&&, BlockPipeline::Emit, int) {})};
    EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { BlockPipeline p(nodes); }), EndsWith(c.message)) << c.name;
  }
}

TEST(PipelineTest, ItemsPassEveryNodeInOrderAndStagesMayEmitAnyNumber) {
  std::vector<std::string> seen;  // only the last node's single worker writes
  std::vector<BlockPipeline::NodeInfo> nodes{
      // Splits each block in two.
      node<Block>([](Block&& b, BlockPipeline::Emit emit, int worker) {
        EXPECT_EQ(worker, 0);
        emit(Block{b.id * 10, std::make_unique<std::string>(*b.data + "a")});
        emit(Block{b.id * 10 + 1, std::make_unique<std::string>(*b.data + "b")});
      }),
      // Drops odd halves, passes the rest on unchanged (moved, not copied).
      node<Block>(
          [](Block&& b, BlockPipeline::Emit emit, int) {
            if (b.id % 2 == 0) emit(std::move(b));
          },
          1, 1),
      node<Block>([&](Block&& b, BlockPipeline::Emit, int) { seen.push_back(std::to_string(b.id) + *b.data); }),
  };
  BlockPipeline pipeline(nodes);
  nodes.clear();  // the pipeline keeps its own stage functions
  for (int id = 1; id <= 4; ++id) pipeline.push(Block{id, std::make_unique<std::string>("x")});
  EXPECT_THAT(pipeline.join(), ElementsAre(0u, 0u, 0u));
  EXPECT_THAT(seen, ElementsAre("10xa", "20xa", "30xa", "40xa"));
}

TEST(PipelineTest, WorkersOfANodeShareItsItems) {
  std::mutex mutex;
  std::vector<int> workers(3, 0);
  std::atomic<int> total{0};
  JobPipeline pipeline({node<JobPtr>(forward<JobPtr>(), 2, 2), node<JobPtr>(
                                                                   [&](JobPtr&& job, JobPipeline::Emit, int worker) {
                                                                     std::lock_guard<std::mutex> lock(mutex);
                                                                     ASSERT_GE(worker, 0);
                                                                     ASSERT_LT(worker, 3);
                                                                     ++workers[static_cast<size_t>(worker)];
                                                                     total += job->id;
                                                                   },
                                                                   3, 2)});
  for (int id = 1; id <= 100; ++id) pipeline.push(std::make_shared<Job>(Job{id}));
  pipeline.join();
  EXPECT_EQ(total.load(), 5050);
  EXPECT_EQ(workers[0] + workers[1] + workers[2], 100);
}

TEST(PipelineTest, EmitFromTheLastNodeFailsThePipeline) {
  BlockPipeline pipeline({node<Block>([](Block&& b, BlockPipeline::Emit emit, int) { emit(std::move(b)); })});
  pipeline.push(Block{1, nullptr});
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { pipeline.join(); }), EndsWith(" Enqueue at the end of pipeline"));
}

TEST(PipelineTest, FailingMiddleStageStopsTheFeederAndJoinRaisesTheStageError) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> delivered{0};
  std::vector<std::weak_ptr<Job>> fed;
  JobPipeline::NodeInfo first = node<JobPtr>(forward<JobPtr>(), 1, 2);
  JobPipeline::NodeInfo middle = node<JobPtr>(
      [opened](JobPtr&& job, JobPipeline::Emit, int) {
        opened.wait();  // holds the first item until the queues behind it have filled
        TOLV_THROW(ex::DataCorrupt, "bad job[%d]", job->id);
      },
      1, 2);
  JobPipeline::NodeInfo last = node<JobPtr>([&](JobPtr&&, JobPipeline::Emit, int) { ++delivered; });

  std::string feederError;
  {
    JobPipeline pipeline({first, middle, last});
    for (int id = 0; id < 6; ++id) {  // fits: 1 + 2 in the middle, 1 + 2 in the first node
      auto job = std::make_shared<Job>(Job{id});
      fed.push_back(job);
      pipeline.push(std::move(job));
    }
    gate.set_value();
    // The stop travels back to the first node; then the feeder's push fails.
    for (int id = 6; feederError.empty() && id < 100000; ++id) {
      auto job = std::make_shared<Job>(Job{id});
      fed.push_back(job);
      feederError = raisedMessage<ex::QueueStuck>([&] {
        pipeline.push(std::move(job));
        std::this_thread::yield();
      });
      if (feederError == "<nothing raised>") feederError.clear();
    }
    EXPECT_THAT(feederError, EndsWith(" Queue stuck due to stop()"));
    EXPECT_THAT(raisedMessage<ex::DataCorrupt>([&] { pipeline.join(); }), EndsWith(" bad job[0]"));
    // A second join reports that the workers were collected already.
    EXPECT_THAT(raisedMessage<ex::Exception>([&] { pipeline.join(); }), EndsWith(" thread has been joined"));
  }
  EXPECT_EQ(delivered.load(), 0);
  EXPECT_TRUE(allReleased(fed));  // the items left in the stopped queues went with the pipeline
}

TEST(PipelineTest, LockFlushDrainsLocksAndReportsTheFlushedNodes) {
  std::atomic<int> delivered{0};
  JobPipeline pipeline({node<JobPtr>(forward<JobPtr>(), 2, 2), node<JobPtr>(forward<JobPtr>(), 3, 1),
                        node<JobPtr>([&](JobPtr&&, JobPipeline::Emit, int) { ++delivered; }, 2, 2)});
  EXPECT_THAT(pipeline.lockFlush(0), ElementsAre(0u, 0u, 0u));  // nothing pushed: returns at once
  pipeline.unlock();

  for (int id = 0; id < 50; ++id) pipeline.push(std::make_shared<Job>(Job{id}));
  EXPECT_THAT(pipeline.lockFlush(0), ElementsAre(0u, 0u, 0u));
  EXPECT_EQ(delivered.load(), 50);  // everything pushed before the flush has arrived

  // Locked: a push waits for unlock().
  std::atomic<bool> pushed{false};
  auto feeder = std::async(std::launch::async, [&] {
    pipeline.push(std::make_shared<Job>(Job{99}));
    pushed = true;
  });
  EXPECT_EQ(feeder.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(pushed.load());
  pipeline.unlock();
  feeder.get();
  EXPECT_TRUE(pushed.load());
  EXPECT_THAT(pipeline.lockFlush(0), ElementsAre(0u, 0u, 0u));
  EXPECT_EQ(delivered.load(), 51);
  pipeline.unlock();

  EXPECT_THAT(pipeline.lockFlush(2), ElementsAre(0u));
  EXPECT_THAT(pipeline.lockFlush(3), IsEmpty());
  pipeline.unlock();
  EXPECT_THAT(pipeline.join(), ElementsAre(0u, 0u, 0u));
}

TEST(PipelineTest, BusyTimeIsReportedForTimedNodesOnly) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  JobPipeline::NodeInfo timed = node<JobPtr>([](JobPtr&& job, JobPipeline::Emit, int) { tolvkit::msleep(job->id); });
  timed.useTimer = true;
  JobPipeline pipeline({node<JobPtr>(forward<JobPtr>()), timed});
  pipeline.push(std::make_shared<Job>(Job{300}));
  pipeline.push(std::make_shared<Job>(Job{200}));
  EXPECT_THAT(pipeline.lockFlush(0), ElementsAre(0u, 500u));
  pipeline.unlock();
  pipeline.push(std::make_shared<Job>(Job{25}));
  EXPECT_THAT(pipeline.join(), ElementsAre(0u, 525u));
}

TEST(PipelineTest, AfterJoinEveryOperationIsRefused) {
  JobPipeline pipeline({node<JobPtr>(forward<JobPtr>()), node<JobPtr>([](JobPtr&&, JobPipeline::Emit, int) {})});
  pipeline.push(std::make_shared<Job>(Job{1}));
  EXPECT_THAT(pipeline.join(), ElementsAre(0u, 0u));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { pipeline.push(std::make_shared<Job>(Job{2})); }),
              EndsWith(" Error: push job after finish"));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { pipeline.lockFlush(1); }),
              EndsWith(" Error: lockFlush after finish()"));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { pipeline.join(); }), EndsWith(" thread has been joined"));
}

TEST(PipelineTest, FailedLockFlushUnlocksEveryNode) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> delivered{0};
  JobPipeline pipeline({node<JobPtr>(forward<JobPtr>()),
                        node<JobPtr>([opened](JobPtr&& job, JobPipeline::Emit emit, int) {
                          opened.wait();
                          if (job->id == 0) TOLV_THROW(ex::IOError, "decrypt failed");
                          emit(std::move(job));
                        }),
                        node<JobPtr>([&](JobPtr&&, JobPipeline::Emit, int) { ++delivered; })});
  pipeline.push(std::make_shared<Job>(Job{0}));
  auto flush = std::async(std::launch::async, [&] { return pipeline.lockFlush(0); });
  gate.set_value();
  // The middle node stops while the flush waits on it.
  EXPECT_THAT(raisedMessage<ex::QueueStuck>([&] { flush.get(); }), EndsWith(" Queue stuck due to stop()"));
  pipeline.push(std::make_shared<Job>(Job{1}));  // the first node was unlocked again: no wait
  EXPECT_THAT(raisedMessage<ex::IOError>([&] { pipeline.join(); }), EndsWith(" decrypt failed"));
  EXPECT_EQ(delivered.load(), 0);
}

TEST(PipelineTest, JoinWhileLockedIsRefusedAndEndsEveryWorker) {
  {
    JobPipeline pipeline({node<JobPtr>(forward<JobPtr>()), node<JobPtr>([](JobPtr&&, JobPipeline::Emit, int) {})});
    pipeline.lockFlush(0);
    EXPECT_THAT(raisedMessage<ex::Exception>([&] { pipeline.join(); }), EndsWith(" finish() while being locked"));
  }
  // Only the last node is locked and the first one's worker waits to hand an item
  // into it: join must not wait for that worker for ever.
  std::vector<std::weak_ptr<Job>> fed;
  {
    std::atomic<int> delivered{0};
    JobPipeline pipeline(
        {node<JobPtr>(forward<JobPtr>()), node<JobPtr>([&](JobPtr&&, JobPipeline::Emit, int) { ++delivered; })});
    EXPECT_THAT(pipeline.lockFlush(1), ElementsAre(0u));
    for (int id = 0; id < 3; ++id) {
      auto job = std::make_shared<Job>(Job{id});
      fed.push_back(job);
      pipeline.push(std::move(job));
    }
    EXPECT_THAT(raisedMessage<ex::Exception>([&] { pipeline.join(); }), EndsWith(" finish() while being locked"));
    EXPECT_EQ(delivered.load(), 0);
  }
  EXPECT_TRUE(allReleased(fed));
}

TEST(PipelineTest, DestroyedWhileAnExceptionPropagatesCancelsEveryNode) {
  std::vector<std::weak_ptr<Job>> fed;
  std::atomic<int> delivered{0};
  EXPECT_THROW(
      {
        JobPipeline pipeline({node<JobPtr>(forward<JobPtr>(), 1, 2),
                              node<JobPtr>([&](JobPtr&&, JobPipeline::Emit, int) { ++delivered; }, 1, 2)});
        // With the last node locked the first node's worker blocks handing on;
        // cancelling must reach it rather than wait for it.
        pipeline.lockFlush(1);
        for (int id = 0; id < 3; ++id) {  // one held by the blocked worker, two queued
          auto job = std::make_shared<Job>(Job{id});
          fed.push_back(job);
          pipeline.push(std::move(job));
        }
        throw std::runtime_error("reader failed");
      },
      std::runtime_error);
  EXPECT_EQ(delivered.load(), 0);
  EXPECT_TRUE(allReleased(fed));
}

TEST(PipelineTest, IdleNodeTimeOuts) {
  {
    // Without a callback an idle time-out fails the node like a stage failure.
    JobPipeline::NodeInfo timed = node<JobPtr>([](JobPtr&&, JobPipeline::Emit, int) {});
    timed.timeout = 5;
    JobPipeline pipeline({node<JobPtr>(forward<JobPtr>()), timed});
    // Polls until the time-out has stopped the node (a flush of a stopped node fails).
    bool stopped = false;
    while (!stopped) {
      try {
        pipeline.lockFlush(1);
        pipeline.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      } catch (const ex::QueueStuck&) {
        stopped = true;
      }
    }
    EXPECT_THAT(raisedMessage<ex::Timeout>([&] { pipeline.join(); }),
                EndsWith(" Not specify timeout callback, just throw Timeout"));
  }
  std::atomic<int> idle{0};
  std::promise<void> called;
  JobPipeline::NodeInfo write = node<JobPtr>([](JobPtr&&, JobPipeline::Emit, int) {});
  write.timeout = 5;
  write.timeoutCallback = [&] {
    if (++idle == 1) called.set_value();
  };
  JobPipeline pipeline({node<JobPtr>(forward<JobPtr>()), write});
  called.get_future().wait();
  pipeline.push(std::make_shared<Job>(Job{1}));  // the node still works after its callback
  EXPECT_THAT(pipeline.join(), ElementsAre(0u, 0u));
}

TEST(PipelineDeathTest, DestroyingAnUnjoinedPipelineEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ JobPipeline pipeline({node<JobPtr>(forward<JobPtr>())}); }, "Destruct WorkerPool without join\\(\\)");
}

}  // namespace
