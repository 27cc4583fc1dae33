// The pipeline of one backup stream: an ordered row of stages, each a module, its
// input queue and the shared thread pool of the stage's type. The session enqueues
// ordered file jobs into stage 0; each stage emits into the next; the chain counts
// jobs queued or running and signals the session when the count returns to 0.
//
// Always owned through std::shared_ptr (it hands itself to the pools). Threads:
// building, enqueue, flush, finish and detach run on the session's thread; pushJob
// and execModule on pool worker threads; popJob, doneJob, setQueueFull and the
// performance hooks on pool control threads. Stages are added only while building,
// before any job flows. The job count is atomic. The hook callbacks run on the
// session's io contexts, never inside the chain.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <tolvdedup-engine/module/module.h>
#include <tolvdedup-engine/parallel/queue.h>

namespace DedupEngine {
class Job;
}

namespace DedupEngine::Parallel {

class Notify;
class PerformanceWriter;
class ThreadPool;

// Stage ids of a chain are 0 to 63: one bit each in a stage's next-stage-full word.
inline constexpr int MAX_STAGE_ID = 64;

struct Stage {
  Stage(std::unique_ptr<Module> module, std::unique_ptr<Queue> queue, std::shared_ptr<ThreadPool> pool);
  ~Stage();
  std::unique_ptr<Module> module;
  std::unique_ptr<Queue> queue;
  std::shared_ptr<ThreadPool> pool;
};

// Per attached stage: the pool sends `detach` when it removes the stage, `error` with
// the exception of each failed job.
struct StageHook {
  StageHook();
  std::shared_ptr<Notify> detach;
  std::shared_ptr<Notify> error;
};

// Result of one flush step.
struct FlushResult {
  bool isContinue = false;  // stages remain to be flushed
  bool isEnqueue = false;   // the flushed stage emitted jobs: wait for idle before the next step
  std::unique_ptr<ModuleTempFiles> tempFiles;
};

// What JobChain::info reports of one stage.
struct StageStatus {
  uint64_t queueLength = 0;
  bool moduleMemFull = false;
  std::string chainName;
  std::string moduleInfo;
};

// Sets bit `next` of a stage's next-stage-full word: the queue it emits into is full.
void queue_full_cb(std::atomic<uint64_t>& nextFull, int next);

class JobChain : public std::enable_shared_from_this<JobChain> {
 public:
  // The session's four channels, each initialised by the session on its own io
  // context before the chain is built (plain, plain, int, exception callbacks).
  struct Hook {
    Hook();
    std::shared_ptr<Notify> headSpace;  // 0: the first queue has room again
    std::shared_ptr<Notify> idle;       // 1: the job count returned to 0
    std::shared_ptr<Notify> detached;   // 2: a pool removed stage <int>
    std::shared_ptr<Notify> error;      // 3: a job failed with <exception>
  };

  // `writer` may be null: performance calls are then skipped.
  JobChain(uint8_t chainId, const Hook& hook, std::unique_ptr<PerformanceWriter>&& writer);
  ~JobChain();
  JobChain(const JobChain&) = delete;
  JobChain& operator=(const JobChain&) = delete;

  // Appends a stage fed by the last one (or by `prev`) and attaches it to `pool`;
  // returns its id. InvalidArgument for a null pool, capacity 0 or a full chain.
  int then(std::unique_ptr<Module> module, std::shared_ptr<ThreadPool> pool, size_t queueCapacity);
  int then(int prev, std::unique_ptr<Module> module, std::shared_ptr<ThreadPool> pool, size_t queueCapacity);

  // Puts a job into stage 0; `full` asks the session to wait for Hook::headSpace.
  // DedupException "illegal to enqueue job into flush/finished chain: ..." while
  // flushing or after finish().
  void enqueue(std::unique_ptr<Job> job, bool& full);
  // The emit callback of stage `cur` (-1: its single next stage). A full target sets
  // bit `next` in `nextFull`. Routing errors raise DedupException.
  void pushJob(int cur, std::unique_ptr<Job>& job, int next, std::atomic<uint64_t>& nextFull, bool& emitted);
  std::pair<std::unique_ptr<Job>, uint64_t> popJob(int stage);
  uint64_t execModule(int stage, std::unique_ptr<Job> job, const EmitFn& emit, Module::Report& report);
  // One job of `stage` finished (or failed, done 0); true when the chain became idle,
  // in which case Hook::idle was sent.
  bool doneJob(int stage, uint64_t done);
  bool hasJob() const;

  // One flush step; the session repeats it (see FlushResult). Only while idle, from
  // one thread at a time; a module flush that throws leaves flush mode on.
  FlushResult flush();
  void finish();
  bool isFinish() const;
  // Asks every stage's pool to remove the stage; Hook::detached follows per stage.
  void detach();
  // Destroys all stages.
  void release();

  void setQueueFull(int stage, bool full);
  StageStatus info(int stage) const;
  const Module& module(int stage) const;
  std::string getName() const;
  uint8_t id() const;
  int stageCount() const;

  void updatePerformanceWaitingJob(int stage, uint64_t length);
  void beginIdle(int stage);
  void endIdle(int stage);

 private:
  struct Impl;
  void setNotifier(int prev, int cur, const std::shared_ptr<ThreadPool>& pool);
  void pushJobToQueue(int stage, std::unique_ptr<Job> job, bool& full, const std::function<void()>& onFull);
  Stage& stageAt(int stage) const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine::Parallel
