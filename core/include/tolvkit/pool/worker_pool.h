// A fixed pool of worker threads that drain one JobQueue through one job
// function. The threads start in the constructor.
//
// A failure in any worker stops the whole pool: the worker's exception stays in
// its completion handle, every other party waiting on the queue leaves with
// QueueStuck, and the owner, on meeting QueueStuck in a push or a flush, calls
// join(), which raises the failure of the lowest-indexed failing thread.
//
// Owner's order: construct; push into jobQueue; optionally
// jobQueue.lockFlush(jobCounts.size()) + unlockFlush() to wait for everything
// pushed so far; at the end join() (normal) or cancel() (abandon). Destroying a
// pool that was neither joined nor cancelled ends the process, unless an
// exception is propagating (the pool is then cancelled).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <tolvkit/exception/classes.h>
#include <tolvkit/pool/job_queue.h>
#include <tolvkit/pool/job_timer.h>
#include <tolvkit/pool/timeout_manager.h>

namespace tolvkit {

namespace pool_detail {
[[noreturn]] void raiseThreadNum(unsigned threadNum, size_t stores);
[[noreturn]] void raiseNullFunction();
[[noreturn]] void raiseJoined();
void logQueueStuck();
void logCancelledFailure(const tolvkit::exception::Exception& e);
[[noreturn]] void abortWithoutJoin();
}  // namespace pool_detail

template <class Job, class Store>
class WorkerPoolAdv {
 public:
  using JobFunction = std::function<void(Job&&, Store*, int)>;

  // threadNum >= 1; storeList empty or one store per thread (thread i gets the
  // i-th); timeoutMs kWaitForever or >= 1: a worker idle that long calls
  // onTimeout (once for all workers idle at that moment); enableTimer measures
  // the busy time that join() returns.
  WorkerPoolAdv(unsigned int threadNum, size_t queueSize, JobFunction fn, std::list<std::unique_ptr<Store>> stores,
                long long timeoutMs, std::function<void()> onTimeout, bool enableTimer)
      : jobCounts(threadNum, 0),
        jobQueue(queueSize),
        storeList(std::move(stores)),
        jobTimer(enableTimer ? std::make_unique<JobTimer>() : nullptr),
        timeoutManager(timeoutMs, std::move(onTimeout)) {
    if (jobTimer) jobTimer->active = threadNum;
    if (threadNum == 0 || (!storeList.empty() && storeList.size() != threadNum)) {
      pool_detail::raiseThreadNum(threadNum, storeList.size());
    }
    if (!fn) pool_detail::raiseNullFunction();
    if (jobTimer) jobQueue.consumerTimer = jobTimer.get();
    try {
      for (unsigned int i = 0; i < threadNum; ++i) {
        workerFutures.push_back(std::async(std::launch::async, [this, fn, i] { workerBody(fn, static_cast<int>(i)); }));
      }
    } catch (...) {
      cancel();  // the threads already started must not wait for ever
      throw;
    }
  }

  WorkerPoolAdv(const WorkerPoolAdv&) = delete;
  WorkerPoolAdv& operator=(const WorkerPoolAdv&) = delete;

  // Finishes the queue, waits for every worker and raises the failure of the
  // lowest-indexed failing thread (Exception "thread has been joined" when
  // called again). Returns the busy time in whole ms, 0 without a timer.
  virtual uint64_t join() {
    try {
      jobQueue.finish();
    } catch (...) {
      cancel();
      throw;
    }
    std::exception_ptr failure;
    {
      std::lock_guard<std::mutex> lock(futuresMutex);
      for (auto& f : workerFutures) {
        if (failure) {
          if (f.valid()) {
            try {
              f.get();
            } catch (...) {}
          }
          continue;
        }
        try {
          if (!f.valid()) pool_detail::raiseJoined();
          f.get();
        } catch (...) {
          failure = std::current_exception();
        }
      }
    }
    if (failure) std::rethrow_exception(failure);
    if (!jobTimer) return 0;
    std::lock_guard<std::mutex> lock(jobTimer->mutex);
    return jobTimer->busyTotal / 1000000;
  }

  // Stops the queue and waits for every worker; their failures are logged at
  // debug level and dropped. A running job is not interrupted.
  void cancel() {
    jobQueue.stop();
    std::lock_guard<std::mutex> lock(futuresMutex);
    for (auto& f : workerFutures) {
      if (!f.valid()) continue;
      try {
        f.get();
      } catch (const tolvkit::exception::Exception& e) {
        pool_detail::logCancelledFailure(e);
      } catch (...) {}
    }
  }

  virtual ~WorkerPoolAdv() {
    bool running = false;
    {
      std::lock_guard<std::mutex> lock(futuresMutex);
      for (auto& f : workerFutures) running = running || f.valid();
    }
    if (!running) return;
    if (std::uncaught_exceptions() == 0) pool_detail::abortWithoutJoin();
    cancel();
  }

  // A worker's way of taking a job: idle time-outs go to the time-out manager.
  Job _popJob() {
    for (;;) {
      try {
        Job job = jobQueue.pop(timeoutManager.timeoutMs());
        timeoutManager.handout();
        return job;
      } catch (const tolvkit::exception::Timeout&) {
        timeoutManager.trigger();
      }
    }
  }

  std::vector<uint64_t> jobCounts;  // jobs completed by each thread
  JobQueue<Job> jobQueue;

 private:
  void workerBody(const JobFunction& fn, int index) {
    Store* store = storeList.empty() ? nullptr : std::next(storeList.begin(), index)->get();
    try {
      for (;;) {
        {
          Job job = _popJob();
          fn(std::move(job), store, index);
        }
        ++jobCounts[index];
      }
    } catch (const tolvkit::exception::EndOfQueue&) {
    } catch (const tolvkit::exception::QueueStuck&) {
      jobQueue.stop();
      pool_detail::logQueueStuck();
    } catch (...) {
      jobQueue.stop();
      throw;
    }
  }

  std::list<std::unique_ptr<Store>> storeList;
  std::list<std::future<void>> workerFutures;
  std::mutex futuresMutex;

 public:
  std::unique_ptr<JobTimer> jobTimer;  // present with enableTimer

 private:
  TimeoutManager timeoutManager;
};

// The pool without stores; the job function takes the job and the thread index.
template <class Job>
class WorkerPool : public WorkerPoolAdv<Job, uint32_t> {
 public:
  using Function = std::function<void(Job&&, int)>;

  WorkerPool(unsigned int threadNum, size_t queueSize, Function fn, bool enableTimer)
      : WorkerPool(threadNum, queueSize, std::move(fn), kWaitForever, nullptr, enableTimer) {}

  WorkerPool(unsigned int threadNum, size_t queueSize, Function fn, long long timeoutMs,
             std::function<void()> onTimeout, bool enableTimer)
      : WorkerPoolAdv<Job, uint32_t>(threadNum, queueSize, wrap(std::move(fn)), {}, timeoutMs, std::move(onTimeout),
                                     enableTimer) {}

 private:
  // An empty function stays empty, so that construction refuses it.
  static typename WorkerPoolAdv<Job, uint32_t>::JobFunction wrap(Function fn) {
    if (!fn) return nullptr;
    return [fn = std::move(fn)](Job&& job, uint32_t*, int index) { fn(std::move(job), index); };
  }
};

}  // namespace tolvkit
