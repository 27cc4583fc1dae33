// The shared thread pool of one stage type: it runs the stage of every stream's job
// chain. Worker threads run module jobs; one control thread owns all bookkeeping
// (stage registry, busy counts, round-robin cursor) and needs no lock, since every
// change to it is an event posted to that thread: job coming, queue available, job
// done, job failed, attach, detach.
//
// At most 2 x threads jobs are handed to the workers at once; the rest stay in the
// stage queues where flow control applies. A stage whose next queue is full is not
// dispatched. Mode PER_QUEUE_PER_THREAD runs one job of a stage at a time; in
// PARALLEL mode a job that ends a file holds its stage until the stage's running jobs
// are done.
//
// Lifetime: owned through std::shared_ptr; chains attached to it hold it. Detach every
// chain, then drop the pool outside its own threads; the destructor joins them. The
// io contexts outlive every channel initialised on them only while the pool lives.
// Errors on the control thread go to the error notifier given at construction (fatal
// for the worker); a failed job's exception goes to its stage's error channel.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <tolvdedup-engine/module/module.h>

namespace DedupEngine::Utils {
class Profile;
}

namespace DedupEngine::Parallel {

class JobChain;
class Notify;
struct StageHook;

// Stages one pool serves at most.
inline constexpr int MAX_STAGES = 256;

enum class ThreadPoolMode : int { PARALLEL = 0, PER_QUEUE_PER_THREAD = 1 };

using Flags = uint32_t;
inline constexpr Flags FLAG_PROFILE = 1;  // time the pool's activities into its profiles

enum class NotifyType : int { QUEUE_AVAIL = 0, JOB_COMING = 1, JOB_DONE = 2, JOB_FAILED = 3 };
// "QUEUE_AVAIL", ...; DedupException "unknown event [%d]" otherwise.
const char* getEventName(NotifyType type);

class ExceptionPreserve {
 public:
  // An engine exception for any std::exception caught on a pool thread: NotEnoughMemory
  // for bad_alloc, otherwise Exception "unknown exception [<what>]".
  static std::exception_ptr unknownEptr(const std::exception& e);
};

class ThreadPool {
 public:
  struct Statistic {
    std::string chainName;
    int queueLength = 0;
    bool moduleMemFull = false;
    std::string moduleInfo;
    int busyWorkerCount = 0;
    int workingCount = 0;
    bool hasJob = false;
    uint64_t nextStageFull = 0;
  };

  // Starts `threads` workers and the control thread. InvalidArgument "Error: invalid
  // thread counts [%d] or no error notificator" for threads < 1 or a null notifier.
  ThreadPool(ModuleType type, ThreadPoolMode mode, int threads, std::shared_ptr<Notify> errorNotifier, Flags flags = 0);
  // Lets queued work finish and joins every thread; never raises.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Stops both io contexts and returns once no handler runs any more; handlers still queued are dropped. For
  // shutdown or after a fatal error; a call on one of the pool's own threads does not wait for that thread.
  void stop();
  const std::string& name() const;
  ModuleType moduleType() const;
  ThreadPoolMode mode() const;

  // Registers (chain, stage) and initialises `jobNotifier` to raise JOB_COMING; returns
  // once the control thread has registered it. Registration errors (more than
  // MAX_STAGES) go to the hook's error channel; this call returns in every case.
  void attachStage(const std::shared_ptr<JobChain>& chain, int stage, StageHook& hook, Notify& jobNotifier);
  // Removes the stage on the control thread and sends its detach channel; returns at once.
  void detachStage(const std::shared_ptr<JobChain>& chain, int stage);
  // Room in the queue of stage `next` (fed by `prev`, served by this pool) raises
  // QUEUE_AVAIL for `prev`. InvalidArgument for ids outside 0..63.
  void monitorJobPop(const std::shared_ptr<JobChain>& chain, int prev, int next, Notify& spaceNotifier);
  // One entry per attached stage in registry order; read on the control thread while
  // the caller waits. DedupException when the pool is stopped.
  std::vector<Statistic> info();
  // The dispatcher and worker timings added together.
  std::unique_ptr<Utils::Profile> getProfile() const;
  void notifyErr(std::exception_ptr e);

  struct Impl;  // shared with the pool's threads and posted handlers

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace DedupEngine::Parallel
