/*
 * Exercises the job queue, the idle time-out manager and the worker pools built on them. Jobs go
 * in through a pool's jobQueue, workers run them, and join() returns the busy time or raises a
 * worker's failure. Gates, latches and lockFlush() bring the threads into a known state before a
 * check, and a recording time source replaces the clock where durations are compared. Objects
 * captured by a job function are declared before the pool, so that they outlive its workers.
 */
#include <tolvkit/pool/worker_pool.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>

#include <tolvkit/testing/raised_message.h>
#include <tolvkit/testing/recording_time_source.h>
#include <tolvkit/time/time.h>

namespace {

using ::testing::HasSubstr;
using tolvkit::JobQueue;
using tolvkit::kWaitForever;
using tolvkit::TimeoutManager;
using tolvkit::WorkerPool;
using tolvkit::WorkerPoolAdv;
using tolvkit::testing::raisedMessage;
namespace ex = tolvkit::exception;

// Long enough for a blocked thread to have reached its wait; only used to show
// that something has NOT happened yet.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// With capacity 1 the second push has no room. It may finish only after the pop of 1, and its item
// must then come out next.
TEST(JobQueueTest, FullQueueBlocksTheProducerUntilAPop) {
  JobQueue<int> q(1);
  q.push(1);
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push(2);
    pushed = true;
  });
  settle();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.pop(kWaitForever), 1);
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.pop(kWaitForever), 2);
}

// finish() refuses new jobs but still hands out those already queued; EndOfQueue comes only once
// the queue is empty. The unique_ptr items also show that jobs need not be copyable.
TEST(JobQueueTest, FinishedQueueDrainsThenEnds) {
  JobQueue<std::unique_ptr<int>> q(4);
  q.push(std::make_unique<int>(7));
  q.finish();
  EXPECT_EQ(*q.pop(kWaitForever), 7);
  EXPECT_THAT(raisedMessage<ex::EndOfQueue>([&] { q.pop(kWaitForever); }), HasSubstr("End of queue"));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { q.push(std::make_unique<int>(1)); }),
              HasSubstr("Error: push job after finish"));
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { q.lockFlush(1); }), HasSubstr("Error: lockFlush after finish()"));
}

// Unlike finish(), stop() gives up the queued item: the pop raises although 1 was never taken out.
TEST(JobQueueTest, StoppedQueueHandsNothingOut) {
  JobQueue<int> q(4);
  q.push(1);
  q.stop();
  EXPECT_THAT(raisedMessage<ex::QueueStuck>([&] { q.pop(kWaitForever); }), HasSubstr("Queue stuck due to stop()"));
  EXPECT_THROW(q.push(2), ex::QueueStuck);
  EXPECT_THROW(q.lockFlush(0), ex::QueueStuck);
}

// The future carries the producer's exception to get(). In a plain std::thread the same exception
// would end the process.
TEST(JobQueueTest, StopWakesABlockedProducer) {
  JobQueue<int> q(1);
  q.push(1);
  auto producer = std::async(std::launch::async, [&] { q.push(2); });
  settle();
  q.stop();
  EXPECT_THROW(producer.get(), ex::QueueStuck);
}

TEST(JobQueueTest, TimeOuts) {
  JobQueue<int> q(2);
  // A pop refuses 0, whereas a section guard accepts it as a single attempt.
  for (long long bad : {0LL, -1LL}) {
    EXPECT_THAT(raisedMessage<ex::Exception>([&] { q.pop(bad); }),
                HasSubstr("invalid argument: timeout[" + std::to_string(bad) + "]"));
  }
  EXPECT_THAT(raisedMessage<ex::Timeout>([&] { q.pop(5); }),
              HasSubstr("waiting for job after timeout expired: [5] milliseconds"));
  // The consumer waits on an empty queue, so only the push of 9 can end its pop.
  auto consumer = std::async(std::launch::async, [&] { return q.pop(kWaitForever); });
  settle();
  q.push(9);
  EXPECT_EQ(consumer.get(), 9);
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([] { JobQueue<int> zero(0); }), HasSubstr("Invalid size[0]"));
}

TEST(JobQueueTest, TimedOutConsumerLeavesCountsAsTheyWere) {
  JobQueue<int> q(2);
  tolvkit::JobTimer timer;
  // Stands for one worker that is counted as busy. A pop must leave this count at 1 both when it
  // times out and when it returns a job.
  timer.active = 1;
  q.consumerTimer = &timer;
  EXPECT_THROW(q.pop(2), ex::Timeout);
  EXPECT_EQ(timer.active, 1u);
  // The consumer waits again; a flush for one consumer must still complete.
  auto consumer = std::async(std::launch::async, [&] { return q.pop(kWaitForever); });
  // Returns once one consumer waits in pop, so it also makes sure that the thread above has got
  // there.
  q.lockFlush(1);
  q.unlockFlush();
  q.push(3);
  EXPECT_EQ(consumer.get(), 3);
  EXPECT_EQ(timer.active, 1u);
}

TEST(TimeoutManagerTest, FiresOnceForWorkersIdleTogether) {
  tolvkit::testing::RecordingTimeSource clock;
  // Installed before the manager is built, because its constructor already reads the time.
  tolvkit::testing::ScopedTimeSource installed(clock);
  int fired = 0;
  TimeoutManager manager(100, [&] { ++fired; });
  manager.trigger();
  EXPECT_EQ(fired, 0);  // not idle long enough yet
  clock.advanceMicros(100000);
  // Exactly 100 ms idle is enough to fire. That resets the start of the idle time, so the next
  // call sees 0 ms and stays silent.
  manager.trigger();
  manager.trigger();  // a second worker timing out at the same moment
  EXPECT_EQ(fired, 1);
  clock.advanceMicros(60000);
  manager.handout();
  clock.advanceMicros(60000);
  manager.trigger();  // a job went out 60 ms ago
  EXPECT_EQ(fired, 1);
  clock.advanceMicros(40000);
  // 60 + 40 = 100 ms since the handout, so it fires again.
  manager.trigger();
  EXPECT_EQ(fired, 2);

  TimeoutManager silent(10, nullptr);
  clock.advanceMicros(10000);
  EXPECT_THAT(raisedMessage<ex::Timeout>([&] { silent.trigger(); }),
              HasSubstr("Not specify timeout callback, just throw Timeout"));
}

TEST(WorkerPoolTest, RunsEveryJobAndCountsThem) {
  std::atomic<int> sum{0};
  WorkerPool<std::unique_ptr<int>> pool(
      3, 2, [&](std::unique_ptr<int>&& job, int) { sum += *job; }, false);
  // The queue holds only 2 jobs, so most of these pushes depend on the workers taking jobs out
  // meanwhile.
  for (int i = 1; i <= 100; ++i) pool.jobQueue.push(std::make_unique<int>(i));
  // The last constructor argument leaves the timer off, hence a busy time of 0. The sum of 1 to
  // 100 is 5050.
  EXPECT_EQ(pool.join(), 0u);
  EXPECT_EQ(sum, 5050);
  EXPECT_EQ(std::accumulate(pool.jobCounts.begin(), pool.jobCounts.end(), uint64_t{0}), 100u);
}

TEST(WorkerPoolTest, EachThreadOwnsItsStore) {
  struct Store {
    int index = -1;
    int jobs = 0;
  };
  std::list<std::unique_ptr<Store>> stores;
  // Plain pointers kept from before the list is moved into the pool. They are valid only as long
  // as the pool keeps the stores, and the checks after join() read through them.
  std::vector<Store*> raw;
  for (int i = 0; i < 2; ++i) {
    stores.push_back(std::make_unique<Store>());
    raw.push_back(stores.back().get());
  }
  std::atomic<bool> mismatch{false};
  WorkerPoolAdv<int, Store> pool(
      2, 4,
      [&](int&&, Store* store, int index) {
        // The store at position i of the list must reach the thread with index i, on every job.
        if (store != raw[index]) mismatch = true;
        store->index = index;
        ++store->jobs;
      },
      std::move(stores), kWaitForever, nullptr, false);
  for (int i = 0; i < 20; ++i) pool.jobQueue.push(int{i});
  pool.join();
  EXPECT_FALSE(mismatch);
  // The store counts its own jobs without a lock, which works because a single thread uses it.
  // Reading it here is in order because join() has ended that thread.
  EXPECT_EQ(static_cast<uint64_t>(raw[0]->jobs), pool.jobCounts[0]);
  EXPECT_EQ(static_cast<uint64_t>(raw[1]->jobs), pool.jobCounts[1]);
}

// Zero threads are refused even though the number of stores matches; with stores, their number
// must equal the number of threads, so 3 against 2 fails.
TEST(WorkerPoolTest, ConstructionRefusesBadArguments) {
  auto fn = [](int&&, int) {};
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { WorkerPool<int> p(0, 1, fn, false); }),
              HasSubstr("threadNum[0], storeList[0]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { WorkerPool<int> p(1, 0, fn, false); }),
              HasSubstr("Invalid size[0]"));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] { WorkerPool<int> p(1, 1, nullptr, false); }),
              HasSubstr("null function pointer"));
  std::list<std::unique_ptr<int>> two;
  two.push_back(std::make_unique<int>(0));
  two.push_back(std::make_unique<int>(1));
  EXPECT_THAT(raisedMessage<ex::InvalidArgument>([&] {
                WorkerPoolAdv<int, int> p(
                    3, 1, [](int&&, int*, int) {}, std::move(two), kWaitForever, nullptr, false);
              }),
              HasSubstr("threadNum[3], storeList[2]"));
}

TEST(WorkerPoolTest, FailingJobStopsThePoolAndJoinRaisesIt) {
  WorkerPool<int> pool(
      2, 4,
      [](int&& job, int) {
        if (job == 1) throw std::runtime_error("job failed");
      },
      false);
  pool.jobQueue.push(1);
  // Serves as the wait for the failure: the flush cannot complete once the failing worker is gone
  // and ends when the queue is stopped. After that the push below is sure to be refused.
  EXPECT_THROW(pool.jobQueue.lockFlush(2), ex::QueueStuck);
  EXPECT_THROW(pool.jobQueue.push(2), ex::QueueStuck);
  try {
    pool.join();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job failed");
  }
  // The failure is raised by the first join() only; the second one finds the threads already
  // collected.
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { pool.join(); }), HasSubstr("thread has been joined"));
}

TEST(WorkerPoolTest, JoinRaisesTheLowestThreadIndexFailure) {
  // Holds each worker until both have a job; otherwise one worker could fail before the other took
  // part. The count of 2 allows exactly two jobs.
  std::latch bothInside(2);
  WorkerPool<int> pool(
      2, 4,
      [&](int&&, int index) {
        bothInside.arrive_and_wait();
        if (index == 1) throw std::runtime_error("1");  // fails first in time
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw std::runtime_error("0");
      },
      false);
  pool.jobQueue.push(1);
  pool.jobQueue.push(2);
  try {
    pool.join();
    FAIL();
  } catch (const std::runtime_error& e) {
    // Thread 1 throws about 20 ms earlier, yet join() reports thread 0: the index decides, not the
    // time.
    EXPECT_STREQ(e.what(), "0");
  }
}

TEST(WorkerPoolTest, JobPushingIntoAStoppedQueueStopsItsOwnPool) {
  JobQueue<int> downstream(1);
  downstream.stop();
  WorkerPool<int> pool(
      1, 1, [&](int&& job, int) { downstream.push(std::move(job)); }, false);
  pool.jobQueue.push(1);
  EXPECT_THROW(pool.jobQueue.lockFlush(1), ex::QueueStuck);
  // The push into the stopped queue raised QueueStuck inside the job. That stops this pool too, as
  // the flush above shows, but join() does not raise it as a failure.
  EXPECT_EQ(pool.join(), 0u);  // a queue-stuck worker ends normally
}

TEST(WorkerPoolTest, LockFlushWaitsForRunningJobsAndHoldsProducers) {
  std::promise<void> gate;
  // Shared, because several workers wait for the same gate.
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> done{0};
  WorkerPool<int> pool(
      2, 8,
      [&](int&&, int) {
        open.wait();
        ++done;
      },
      false);
  // Capacity 8 takes all four jobs without blocking, while the closed gate keeps any of them from
  // finishing.
  for (int i = 0; i < 4; ++i) pool.jobQueue.push(int{i});
  auto flush = std::async(std::launch::async, [&] { pool.jobQueue.lockFlush(pool.jobCounts.size()); });
  while (!pool.jobQueue.flushLocked()) std::this_thread::yield();
  // Started only once the lock is in place. A push that got in earlier would be flushed as well
  // and make done 5 instead of 4.
  auto late = std::async(std::launch::async, [&] { pool.jobQueue.push(99); });
  settle();
  EXPECT_EQ(flush.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate.set_value();
  flush.get();
  EXPECT_EQ(done, 4);
  // The flush has completed and the lock keeps job 99 out, so no worker changes the counts during
  // this read.
  EXPECT_EQ(pool.jobCounts[0] + pool.jobCounts[1], 4u);
  EXPECT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  pool.jobQueue.unlockFlush();
  EXPECT_FALSE(pool.jobQueue.flushLocked());
  late.get();
  pool.join();
  EXPECT_EQ(done, 5);
}

TEST(WorkerPoolTest, JoinWhileFlushLockedCancelsThePool) {
  WorkerPool<int> pool(
      1, 1, [](int&&, int) {}, false);
  pool.jobQueue.lockFlush(1);
  EXPECT_THAT(raisedMessage<ex::Exception>([&] { pool.join(); }), HasSubstr("finish() while being locked"));
  // QueueStuck, not the error for a push after finish: the refused join() has stopped the queue.
  EXPECT_THROW(pool.jobQueue.push(1), ex::QueueStuck);
}

TEST(WorkerPoolTest, CancelAbandonsQueuedJobsAndDropsFailures) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> ran{0};
  std::latch inside(1);
  WorkerPool<int> pool(
      1, 8,
      [&](int&&, int) {
        inside.count_down();
        open.wait();
        ++ran;
        throw ex::IOError("[1]x:1 disk");
      },
      false);
  for (int i = 0; i < 5; ++i) pool.jobQueue.push(int{i});
  // Makes sure one job is running before the cancel; otherwise the pool might stop with none
  // started and ran would be 0.
  inside.wait();
  auto cancelled = std::async(std::launch::async, [&] { pool.cancel(); });
  settle();
  // Opened only after cancel() has had time to stop the queue, so that the worker does not take
  // the next job.
  gate.set_value();
  EXPECT_NO_THROW(cancelled.get());
  // Job 0 was running and finishes; the four behind it are dropped, and so is its IOError.
  EXPECT_EQ(ran, 1);
}

TEST(WorkerPoolTest, IdleWorkersCallTheTimeoutCallback) {
  std::atomic<int> fired{0};
  std::promise<void> firstFire;
  WorkerPool<int> pool(
      2, 2, [](int&&, int) {}, 5,
      [&] {
        // Both workers may time out repeatedly, but a promise can be set only once, so only the
        // first call does it.
        if (fired++ == 0) firstFire.set_value();
      },
      false);
  firstFire.get_future().wait();
  pool.jobQueue.push(1);
  pool.jobQueue.lockFlush(2);  // the timed-out workers are back in pop
  pool.jobQueue.unlockFlush();
  pool.join();
  EXPECT_GE(fired, 1);
}

TEST(WorkerPoolTest, TimeoutWithoutCallbackFailsThePool) {
  WorkerPool<int> pool(
      1, 1, [](int&&, int) {}, 5, nullptr, false);
  // With a single worker the flush can never complete, so this returns only after the time-out has
  // failed the pool.
  EXPECT_THROW(pool.jobQueue.lockFlush(2), ex::QueueStuck);  // never 2 consumers: waits for the stop
  EXPECT_THAT(raisedMessage<ex::Timeout>([&] { pool.join(); }), HasSubstr("Not specify timeout callback"));
}

TEST(WorkerPoolTest, TimerMeasuresBusyTime) {
  tolvkit::testing::RecordingTimeSource clock;
  tolvkit::testing::ScopedTimeSource installed(clock);
  {
    WorkerPool<int> idle(
        2, 1, [](int&&, int) {}, true);
    // Waiting for jobs is not busy time, so a timed pool without jobs reports 0.
    EXPECT_EQ(idle.join(), 0u);
  }
  WorkerPool<int> pool(
      1, 4, [](int&& ms, int) { tolvkit::msleep(ms); }, true);
  pool.jobQueue.push(300);
  pool.jobQueue.push(200);
  // One worker runs both jobs in turn, and msleep() goes by the installed clock: 300 + 200 = 500
  // ms exactly.
  EXPECT_EQ(pool.join(), 500u);
}

// The pool is never joined, but its destructor runs during unwinding and cancels it, so the
// owner's exception gets through and the process does not end.
TEST(WorkerPoolTest, DestroyingWhileAnExceptionPropagatesCancels) {
  EXPECT_THROW(
      {
        WorkerPool<int> pool(
            2, 1, [](int&&, int) {}, false);
        throw std::runtime_error("owner failed");
      },
      std::runtime_error);
}

TEST(WorkerPoolDeathTest, DestroyingAnUnjoinedPoolEndsTheProcess) {
  // This style runs the test binary anew for the death check instead of continuing in a bare fork,
  // which matters because the statement starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WorkerPool<int> pool(
            1, 1, [](int&&, int) {}, false);
      },
      "Destruct WorkerPool without join\\(\\)");
}

}  // namespace
