/*
 * Connects modules into a tree of stages, each with its own queue and thread pool, and moves jobs
 * through it. A job enters by enqueue at stage 0; workers pop it, run the module and pass its
 * output on with pushJob, then report doneJob. One counter, jobCount, covers queued and running
 * jobs alike, and its return to zero is what signals idle. Once idle, the session calls flush
 * repeatedly until isContinue is false, so that modules can give up what they hold back. Stages
 * are looked up through stageAt, which checks the index against the published count.
 */
#include <tolvdedup-engine/parallel/job_chain.h>

#include <array>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/parallel/performance.h>
#include <tolvdedup-engine/parallel/thread_pool.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/notify.h>

#include "parallel_log.h"

namespace DedupEngine::Parallel {

namespace ex = tolvkit::exception;

Stage::Stage(std::unique_ptr<Module> m, std::unique_ptr<Queue> q, std::shared_ptr<ThreadPool> p)
    : module(std::move(m)), queue(std::move(q)), pool(std::move(p)) {}
Stage::~Stage() = default;

StageHook::StageHook() : detach(std::make_shared<Notify>()), error(std::make_shared<Notify>()) {}

JobChain::Hook::Hook()
    : headSpace(std::make_shared<Notify>()),
      idle(std::make_shared<Notify>()),
      detached(std::make_shared<Notify>()),
      error(std::make_shared<Notify>()) {}

// Records a full downstream queue as one bit per stage. fetch_or returns the old mask, so the bit
// is or-ed in again for the log: with 0b0010 and next 3, the new value is 0b1010. Stage ids must
// stay below 64 to fit the mask.
void queue_full_cb(std::atomic<uint64_t>& nextFull, int next) {
  const uint64_t now = nextFull.fetch_or(uint64_t{1} << next) | (uint64_t{1} << next);
  PARALLEL_LOG_DEBUG("Next Queue full CB:  next[%d], queue full[%llX]", next, static_cast<unsigned long long>(now));
}

struct JobChain::Impl {
  // Fixed slots published by `stageCount`: pool control threads may read the stages
  // attached so far (info) while the session is still adding more.
  std::array<std::unique_ptr<Stage>, MAX_STAGE_ID> stages;
  // Stored with release after a slot is filled and loaded with acquire, so a reader that sees the
  // count also sees the finished stage.
  std::atomic<int> stageCount{0};
  // Maps a feeder to the stages it feeds. A last stage has no entry, which flush and pushJob rely
  // on.
  std::map<int, std::list<int>> nextStages;
  uint8_t chainId;
  std::unique_ptr<PerformanceWriter> writer;
  Hook hook;
  // Jobs pushed but not yet reported done, over all stages together.
  std::atomic<int32_t> jobCount{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> flushMode{false};
  // Stages still to be flushed. It outlives a single flush call, which is how the next call knows
  // where to go on.
  std::deque<int> flushList;
  std::mutex flushMutex;
};

JobChain::JobChain(uint8_t chainId, const Hook& hook, std::unique_ptr<PerformanceWriter>&& writer)
    : impl_(std::make_unique<Impl>()) {
  impl_->chainId = chainId;
  // The copy shares the caller's Notify objects, so a signal sent here reaches the session.
  impl_->hook = hook;
  impl_->writer = std::move(writer);
}

// Defined here because destroying impl_ needs the complete Impl type.
JobChain::~JobChain() = default;

// Accepts 0 to stageCount - 1. The message prints both bounds as exclusive, so -1 stands for the
// lower one.
Stage& JobChain::stageAt(int stage) const {
  const int size = impl_->stageCount.load(std::memory_order_acquire);
  if (stage < 0 || stage >= size) {
    TOLV_THROW(ex::InvalidArgument, "bad parameter: [%d], lower[%d], upper[%d]", stage, -1, size);
  }
  return *impl_->stages[static_cast<size_t>(stage)];
}

// Appends to the newest stage. On an empty chain prev becomes -1, which is accepted because the
// first stage has no feeder.
int JobChain::then(std::unique_ptr<Module> module, std::shared_ptr<ThreadPool> pool, size_t queueCapacity) {
  return then(stageCount() - 1, std::move(module), std::move(pool), queueCapacity);
}

// Checks its arguments before storing anything, so a refused call leaves the count and the wiring
// as they were. prev has to be an existing stage, and thus has a lower id than the new one; with
// one feeder per stage the wiring can neither form a cycle nor join two branches.
int JobChain::then(int prev, std::unique_ptr<Module> module, std::shared_ptr<ThreadPool> pool, size_t queueCapacity) {
  if (!pool) TOLV_THROW(ex::InvalidArgument, "bad parameter");
  if (queueCapacity == 0) {
    TOLV_THROW(ex::InvalidArgument, "bad parameter: [%zd], min:[%d]", static_cast<ssize_t>(queueCapacity), 1);
  }
  const int id = stageCount();
  if (id >= MAX_STAGE_ID) {
    TOLV_THROW(ex::InvalidArgument, "bad parameter: [%d], lower[%d], upper[%d]", id, -1, MAX_STAGE_ID);
  }
  if (!module) TOLV_THROW(ex::InvalidArgument, "bad parameter");
  if (id > 0) stageAt(prev);  // a bad feeder must not leave a half-wired stage behind
  auto queue =
      std::make_unique<Queue>(queueCapacity, [this, id](uint64_t length) { updatePerformanceWaitingJob(id, length); });
  impl_->stages[static_cast<size_t>(id)] = std::make_unique<Stage>(std::move(module), std::move(queue), pool);
  // Published before the wiring, since setNotifier looks the new stage up through stageAt.
  impl_->stageCount.store(id + 1, std::memory_order_release);
  setNotifier(prev, id, pool);
  return id;
}

// Ties the queue's two signals to those who wait on them, then attaches the stage to its pool. It
// uses shared_from_this, so the chain must already be owned by a shared_ptr when stages are added.
void JobChain::setNotifier(int prev, int cur, const std::shared_ptr<ThreadPool>& pool) {
  Stage& stage = stageAt(cur);
  auto jobNotifier = std::make_shared<Notify>();
  // Stage 0 has no feeder inside the chain; its free space is announced to the session through
  // headSpace instead.
  auto spaceNotifier = cur == 0 ? impl_->hook.headSpace : std::make_shared<Notify>();
  // The queue needs its notifiers before attachStage makes the stage known to the pool's threads.
  stage.queue->init(spaceNotifier, jobNotifier);

  StageHook stageHook;
  // The detached and error callbacks are taken over from the hook at this point, so the session
  // has to set them before it adds stages.
  const Notify& detached = *impl_->hook.detached;
  stageHook.detach->init(detached.getIO(), [fn = detached.getIntFunc(), cur] {
    if (fn) fn(cur);
  });
  stageHook.error->initExcept(impl_->hook.error->getIO(), impl_->hook.error->getExceptFunc());
  pool->attachStage(shared_from_this(), cur, stageHook, *jobNotifier);

  if (cur > 0) {
    Stage& feeder = stageAt(prev);
    impl_->nextStages[prev].push_back(cur);
    // The feeder's pool gets the signal for space in this queue, because it is the feeder that has
    // to hold back while the queue is full.
    feeder.pool->monitorJobPop(shared_from_this(), prev, cur, *spaceNotifier);
  }
}

void JobChain::enqueue(std::unique_ptr<Job> job, bool& full) {
  if (stageCount() == 0) TOLV_THROW(ex::InvalidArgument, "bad parameter: [%zd]", static_cast<ssize_t>(0));
  if (!job) TOLV_THROW(ex::InvalidArgument, "bad parameter");
  const bool flushing = impl_->flushMode.load();
  const bool finished = impl_->finished.load();
  if (flushing || finished) {
    TOLV_THROW(ex::DedupEngine::DedupException,
               "illegal to enqueue job into flush/finished chain: flush[%d], finish[%d]", static_cast<int>(flushing),
               static_cast<int>(finished));
  }
  // No onFull callback here: the outside caller learns of a full queue from the full reference.
  pushJobToQueue(0, std::move(job), full, {});
}

void JobChain::pushJobToQueue(int stage, std::unique_ptr<Job> job, bool& full, const std::function<void()>& onFull) {
  Stage& target = stageAt(stage);
  // Counted before the push. The other way round, a worker could pop the job and call doneJob
  // first, and the chain would look idle, or the count would fall below zero, with work still
  // under way.
  const int32_t count = ++impl_->jobCount;
  PARALLEL_LOG_DEBUG("[%u] enqueue into [%s] ref_count[%d]", static_cast<unsigned>(impl_->chainId),
                     strModuleType(target.module->type()), count);
  target.queue->push(std::move(job), full, onFull);
}

// Routes a job emitted by stage cur. A next of 0 or more must be one of cur's own successors; a
// negative one means the single successor and fails if there are none or several. The job is moved
// from only after these checks, so on a refusal the caller still owns it.
void JobChain::pushJob(int cur, std::unique_ptr<Job>& job, int next, std::atomic<uint64_t>& nextFull, bool& emitted) {
  stageAt(cur);
  if (!job) TOLV_THROW(ex::InvalidArgument, "bad parameter");
  const auto found = impl_->nextStages.find(cur);
  if (next >= 0) {
    // An index outside the chain fails here with InvalidArgument; an existing stage that cur does
    // not feed fails below with DedupException.
    stageAt(next);
    bool known = false;
    if (found == impl_->nextStages.end()) {
      PARALLEL_LOG_ERROR("failed to search next stage: stage[%d]", cur);
    } else if (found->second.empty()) {
      PARALLEL_LOG_ERROR("no next stage: stage[%d]", cur);
    } else {
      for (int id : found->second) known = known || id == next;
    }
    if (!known) {
      TOLV_THROW(ex::DedupEngine::DedupException, "failed to check next stage: stage[%d], next_stage[%d], name[%u]",
                 cur, next, static_cast<unsigned>(impl_->chainId));
    }
  } else {
    if (found == impl_->nextStages.end()) {
      TOLV_THROW(ex::DedupEngine::DedupException, "failed to search next stage: stage[%d]", cur);
    }
    if (found->second.size() != 1) {
      TOLV_THROW(ex::DedupEngine::DedupException, "no next stage: stage[%d], size[%zd]", cur,
                 static_cast<ssize_t>(found->second.size()));
    }
    next = found->second.front();
  }
  emitted = true;
  // Dropped after the call; fullness reaches the emitting worker through the bit set in nextFull.
  bool full = false;
  pushJobToQueue(next, std::move(job), full, [&nextFull, next] { queue_full_cb(nextFull, next); });
}

// Popping leaves jobCount alone: the job stays counted until doneJob.
std::pair<std::unique_ptr<Job>, uint64_t> JobChain::popJob(int stage) { return stageAt(stage).queue->pop(); }

uint64_t JobChain::execModule(int stage, std::unique_ptr<Job> job, const EmitFn& emit, Module::Report& report) {
  return stageAt(stage).module->run(std::move(job), emit, report);
}

// Must follow the module's run, so that whatever the job emitted is already counted. A job that
// emits three parts takes the count from 1 to 4, and its own doneJob brings it to 3, not to idle.
// As fetch_sub is atomic, a drop to zero is seen by one thread, which alone sends the signal and
// gets true.
bool JobChain::doneJob(int stage, uint64_t done) {
  const Stage& s = stageAt(stage);
  if (impl_->writer) impl_->writer->updateDoneChunks(s.module->type(), done);
  const int32_t before = impl_->jobCount.fetch_sub(1);
  const int32_t now = before - 1;
  if (before < 1) TOLV_THROW(ex::DedupEngine::DedupException, "ref count should not < 0 [%d]", now);
  PARALLEL_LOG_DEBUG("[%u] [%s] doneJob --> refCount: [%d]", static_cast<unsigned>(impl_->chainId),
                     strModuleType(s.module->type()), now);
  if (now != 0) return false;
  PARALLEL_LOG_DEBUG("[%u] send notify:  no job in job chain is done, job chain[%p]",
                     static_cast<unsigned>(impl_->chainId), static_cast<const void*>(this));
  impl_->hook.idle->send();
  return true;
}

bool JobChain::hasJob() const {
  const int32_t count = impl_->jobCount.load();
  if (count < 0) TOLV_THROW(ex::DedupEngine::DedupException, "impossible situation: [%d]", count);
  return count > 0;
}

// Performs one step of a flush: it walks the stages in feeding order up to the first that emits
// jobs or hands back files. The caller has to deal with those and wait for idle before the next
// step, as a nonzero jobCount is refused. A second thread is turned away at once instead of
// waiting.
FlushResult JobChain::flush() {
  std::unique_lock lock(impl_->flushMutex, std::try_to_lock);
  if (!lock.owns_lock()) TOLV_THROW(ex::DedupEngine::DedupException, "flush can only be called by 1 thread");
  const unsigned id = impl_->chainId;
  PARALLEL_LOG_DEBUG("[%u]job_chain: do flush", id);
  const int32_t count = impl_->jobCount.load();
  if (count != 0) TOLV_THROW(ex::DedupEngine::DedupException, "can not flush job chain: [%d]", count);

  auto& list = impl_->flushList;
  if (!impl_->flushMode) {
    impl_->flushMode = true;
    if (!list.empty()) {
      TOLV_THROW(ex::DedupEngine::DedupException, "flush list should be empty: [%zd]",
                 static_cast<ssize_t>(list.size()));
    }
    if (stageCount() > 0) {
      // Breadth-first from stage 0, so a feeder comes before the stages it feeds. With 0 feeding 1
      // and 2, and 1 feeding 3, the list is 0, 1, 2, 3.
      std::deque<int> work{0};
      list.push_back(0);
      while (!work.empty()) {
        const int at = work.front();
        work.pop_front();
        const auto found = impl_->nextStages.find(at);
        if (found == impl_->nextStages.end()) continue;
        for (int next : found->second) {
          list.push_back(next);
          work.push_back(next);
        }
      }
    }
  } else if (list.empty()) {
    // Reached if the last stage's module threw in an earlier call: its number was already taken
    // off the list, but the mode was still on. This call ends the mode with an empty result.
    impl_->flushMode = false;
    return {};
  }

  FlushResult result;
  while (!list.empty()) {
    const int stage = list.front();
    list.pop_front();
    std::atomic<uint64_t> ignoredFull{0};  // downstream fullness does not matter while flushing
    bool emitted = false;
    const EmitFn emit = [this, stage, &ignoredFull, &emitted](std::unique_ptr<Job>& job, int next) {
      pushJob(stage, job, next, ignoredFull, emitted);
    };
    result.tempFiles = stageAt(stage).module->flush(emit);
    result.isEnqueue = emitted;
    PARALLEL_LOG_DEBUG("[%u] after flush module [%s], isEnqueue [%d], module tempfiles [%d]", id,
                       strModuleType(stageAt(stage).module->type()), static_cast<int>(emitted),
                       static_cast<int>(result.tempFiles != nullptr));
    // Later stages must wait, since jobs emitted here still have to pass through them before they
    // give up their remains.
    if (emitted || result.tempFiles) break;
  }
  // Until the list is used up the mode stays on between calls, and enqueue refuses new jobs.
  if (list.empty()) impl_->flushMode = false;
  result.isContinue = !list.empty();
  PARALLEL_LOG_DEBUG("[%u]job_chain flush stopped: isEnqueue [%d], isContinue [%d], isInFlushMode[%d]", id,
                     static_cast<int>(result.isEnqueue), static_cast<int>(result.isContinue),
                     static_cast<int>(impl_->flushMode.load()));
  return result;
}

// Closes the entrance only: enqueue refuses from now on, while jobs already inside may still be
// emitted from stage to stage.
void JobChain::finish() {
  impl_->finished = true;
  PARALLEL_LOG_DEBUG("job_chain is finish");
}

bool JobChain::isFinish() const { return impl_->finished; }

void JobChain::detach() {
  PARALLEL_LOG_DEBUG("detach job chain [%u]", static_cast<unsigned>(impl_->chainId));
  for (int i = 0; i < stageCount(); ++i) stageAt(i).pool->detachStage(shared_from_this(), i);
}

void JobChain::release() {
  const int count = stageCount();
  // Zeroed first, so a lookup that starts afterwards gets InvalidArgument rather than an emptied
  // slot.
  impl_->stageCount.store(0, std::memory_order_release);
  for (int i = 0; i < count; ++i) impl_->stages[static_cast<size_t>(i)].reset();
}

// Sets a mark independent of the queue's length; info returns it as a separate value.
void JobChain::setQueueFull(int stage, bool full) {
  Stage& s = stageAt(stage);
  if (!s.queue) TOLV_THROW(ex::InvalidArgument, "bad parameter");
  PARALLEL_LOG_DEBUG("Current Queue Pseudo %s:  cur_stage[%d] ", full ? "full" : "available", stage);
  s.queue->setModuleMemFull(full);
}

StageStatus JobChain::info(int stage) const {
  const Stage& s = stageAt(stage);
  const QueueInfo q = s.queue->info();
  return {q.length, q.moduleMemFull, getName(), s.module->info()};
}

const Module& JobChain::module(int stage) const { return *stageAt(stage).module; }

std::string JobChain::getName() const { return std::to_string(impl_->chainId); }

uint8_t JobChain::id() const { return impl_->chainId; }

int JobChain::stageCount() const { return impl_->stageCount.load(std::memory_order_acquire); }

// Called by the queue through the callback given to it in then. Without a writer, this and the
// idle reports below do nothing.
void JobChain::updatePerformanceWaitingJob(int stage, uint64_t length) {
  if (impl_->writer) impl_->writer->updateJobCounts(stageAt(stage).module->type(), length);
}

void JobChain::beginIdle(int stage) {
  if (impl_->writer) impl_->writer->beginIdle(stageAt(stage).module->type());
}

void JobChain::endIdle(int stage) {
  if (impl_->writer) impl_->writer->endIdle(stageAt(stage).module->type());
}

}  // namespace DedupEngine::Parallel
