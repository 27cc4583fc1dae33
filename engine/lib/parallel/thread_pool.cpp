/*
 * Runs the jobs of many chain stages on a fixed set of worker threads, steered by one control
 * thread. Queue notifications and finished jobs arrive as events on the control context; each
 * event updates the stage's state and then starts a dispatch round, which pops jobs and posts them
 * to the worker context. A worker runs its job and raises an event in turn, which closes the loop.
 * The stage registry and the counters carry no lock because the control thread alone touches them
 * while the pool runs.
 */
#include <tolvdedup-engine/parallel/thread_pool.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include <tolvkit/exception/classes.h>
#include <tolvkit/log/log.h>
#include <tolvkit/time/time.h>

#include <tolvdedup-engine/parallel/job_chain.h>
#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/util/exception.h>
#include <tolvdedup-engine/util/notify.h>
#include <tolvdedup-engine/util/profile.h>

namespace DedupEngine::Parallel {

namespace ex = tolvkit::exception;
using Utils::Profile;

// Not file-local: the pool state below holds them.
namespace pool_detail {

// Key of one attached stage. It shares ownership of the chain, so a key waiting in a queued
// handler keeps the chain alive as well.
struct StageIdx {
  std::shared_ptr<JobChain> chain;
  int stage = 0;
};

// Orders by chain address and then by stage number, so the stages of one chain sit side by side in
// the map. std::less is used because a plain < on unrelated pointers has no guaranteed order.
struct StageIdxLess {
  bool operator()(const StageIdx& a, const StageIdx& b) const {
    if (a.chain.get() != b.chain.get()) return std::less<const JobChain*>()(a.chain.get(), b.chain.get());
    return a.stage < b.stage;
  }
};

struct StageInfo {
  std::shared_ptr<JobChain> chain;  // keeps the chain alive while attached
  int stage = 0;
  // Only a hint that the queue may hold jobs. JOB_COMING sets it; dispatch() clears it when a pop
  // finds nothing or takes the last job.
  bool hasJob = false;
  // Set when an end-of-file job is dispatched; it holds back the stage's later jobs until
  // workingCount is 0 again.
  bool waitSplitEOF = false;
  // Jobs posted to the workers and not yet reported back, including those still waiting for a free
  // thread.
  int workingCount = 0;
  // Set by worker threads (a full next queue), cleared here on QUEUE_AVAIL.
  std::atomic<uint64_t> nextStageFull{0};
  std::shared_ptr<Notify> detach;
  std::shared_ptr<Notify> error;
  // Report of the last job that changed the memory-full bit, so that the queue's flag is set on
  // changes only.
  uint32_t lastReport = 0;
};

using StageMap = std::map<StageIdx, std::shared_ptr<StageInfo>, StageIdxLess>;

// What the control thread needs to know about one event. The next stage matters only for
// QUEUE_AVAIL; report, error and done only for a finished job.
struct EventData {
  EventData(NotifyType t, StageIdx i, int n = -1) : type(t), idx(std::move(i)), next(n) {}
  NotifyType type;
  StageIdx idx;
  int next;
  uint32_t report = 0;
  std::exception_ptr error;
  uint64_t done = 0;
};

}  // namespace pool_detail

namespace {

using pool_detail::EventData;
using pool_detail::StageIdx;
using pool_detail::StageInfo;
using pool_detail::StageMap;

// The pointer refers to a buffer shared by all calls on the same thread and is valid until the
// next one. Two calls in one log statement would therefore print the same name twice.
const char* chainName(const std::shared_ptr<JobChain>& chain) {
  static thread_local std::string name;
  name = chain ? chain->getName() : std::string("null");
  return name.c_str();
}

// Times one step into `profile` when profiling is on.
template <class F>
void timed(bool on, Profile& profile, Profile::IDX idx, F&& step) {
  if (!on) {
    step();
    return;
  }
  // If the step throws, end() is not reached and the step adds no measurement.
  Profile::TimePoint from;
  profile.start(idx, from);
  step();
  profile.end(idx, from, std::chrono::steady_clock::now());
}

}  // namespace

const char* getEventName(NotifyType type) {
  switch (type) {
    case NotifyType::QUEUE_AVAIL: return "QUEUE_AVAIL";
    case NotifyType::JOB_COMING: return "JOB_COMING";
    case NotifyType::JOB_DONE: return "JOB_DONE";
    case NotifyType::JOB_FAILED: return "JOB_FAILED";
  }
  // Reached only by a value outside the enumeration, for instance one cast from an integer.
  TOLV_THROW(ex::DedupEngine::DedupException, "unknown event [%d]", static_cast<int>(type));
}

// Rebuilds a foreign exception as one of the engine's own types. The match is on the text and not
// on the type, so a runtime_error("disk on fire") becomes "unknown exception [disk on fire]",
// while the text of std::bad_alloc gives NotEnoughMemory.
std::exception_ptr ExceptionPreserve::unknownEptr(const std::exception& e) {
  const std::string text = e.what();
  if (text == std::bad_alloc().what()) {
    return std::make_exception_ptr(TOLV_EXCEPTION(ex::NotEnoughMemory, "%s", text.c_str()));
  }
  return std::make_exception_ptr(TOLV_EXCEPTION(ex::Exception, "unknown exception [%s]", text.c_str()));
}

// An io_context whose queued handlers can be dropped once no thread runs it: they hold the pool state and the
// chains of its stages, which would otherwise keep each other alive after a stop.
class PoolIo : public boost::asio::io_context {
 public:
  // Destroys the waiting handlers without running them. Call it only after the threads have been
  // joined.
  void dropQueued() { shutdown(); }
};

// State of the pool, held apart from ThreadPool so that threads and queued handlers can share it
// and finish even after the ThreadPool object is gone.
struct ThreadPool::Impl : std::enable_shared_from_this<ThreadPool::Impl> {
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  ModuleType type;
  std::string name;
  ThreadPoolMode mode;
  Flags flags;
  int threads;
  // Upper limit for busyWorkerCount, twice the thread count.
  int maxBusy;
  // Both contexts are declared before the guards and channels that refer to them, so they are
  // destroyed after them.
  PoolIo workerIo;
  PoolIo controlIo;
  // Set once stop() has joined every thread: the stages and queued handlers are gone.
  std::atomic<bool> halted{false};
  // Keeps run() from returning while no handler is queued. Releasing the guard lets the threads
  // end once the queued work has run out.
  std::optional<Guard> workerGuard;
  std::optional<Guard> controlGuard;
  // These three channels have no callback of their own; each message is a function to run on the
  // control thread.
  Notify eventChannel;
  Notify attachChannel;
  Notify detachChannel;
  std::shared_ptr<Notify> errorNotifier;
  std::vector<std::thread> threadGroup;
  // Lets info() recognise a call made from the control thread itself.
  std::thread::id controlThread;

  // Control thread only.
  StageMap stages;
  // Jobs of all stages handed to the workers and not yet reported back.
  int busyWorkerCount = 0;
  // Position of the stage looked at last, -1 for none. cursorIt must point at the same entry, so
  // both move together.
  int cursor = -1;
  StageMap::iterator cursorIt;

  Profile dispatcherProfile;
  Profile workerProfile;

  using EventData = pool_detail::EventData;
  using StageIdx = pool_detail::StageIdx;
  using StageInfo = pool_detail::StageInfo;

  bool profiling() const { return (flags & FLAG_PROFILE) != 0; }

  void post(std::function<void()> fn) { eventChannel.send(std::move(fn)); }

  // Exceptions travel by move, so the thread that reads one is the one that drops it.
  void raise(EventData event) {
    // The event owns the pool state until it is handled, whatever happens to the ThreadPool
    // meanwhile.
    auto self = shared_from_this();
    post([self, event = std::move(event)]() mutable { self->handleEventCB(std::move(event)); });
  }

  // Throws for a stage that is not attached, so an event arriving after a detach ends up as a pool
  // error. The shared pointer keeps the entry usable even if it leaves the map.
  std::shared_ptr<StageInfo> searchStage(const StageIdx& key) {
    const auto found = stages.find(key);
    if (found == stages.end()) {
      TOLV_THROW(ex::DedupEngine::DedupException, "not found stage of [%s], [%d]", chainName(key.chain), key.stage);
    }
    return found->second;
  }

  // Needed after each change of the map: an insertion shifts the positions and an erasure may
  // invalidate the iterator. The next round then begins at the first stage.
  void resetCursor() {
    cursor = -1;
    cursorIt = stages.end();
  }

  void addStage(const StageIdx& key, const StageHook& hook) {
    // Checked before anything is inserted: with the limit of 256 reached, the next stage is
    // refused and the registry stays as it was.
    if (static_cast<int>(stages.size()) >= MAX_STAGES) {
      TOLV_THROW(ex::DedupEngine::DedupException, "stage number can not exceed [%d]", MAX_STAGES);
    }
    auto info = std::make_shared<StageInfo>();
    info->chain = key.chain;
    info->stage = key.stage;
    info->detach = hook.detach;
    info->error = hook.error;
    stages.emplace(key, std::move(info));
    resetCursor();
  }

  void attachStageCB(const StageIdx& key, const StageHook& hook) {
    std::exception_ptr error;
    try {
      addStage(key, hook);
    } catch (const ex::Exception& e) {
      TOLV_LOG_ERROR("failed to attach stage [%s, %d]: %s", chainName(key.chain), key.stage, e.what());
      error = std::current_exception();
    }
    // An attach failure goes to the stage's own error channel. The thread that asked for the
    // attach gets no exception.
    if (error && hook.error) hook.error->send(std::move(error));
  }

  void removeStage(const StageIdx& key) {
    const auto found = stages.find(key);
    if (found == stages.end()) {
      TOLV_THROW(ex::DedupEngine::DedupException, "not found stage of [%s], [%d]", chainName(key.chain), key.stage);
    }
    // Checked before the erase, so a stage without a detach channel stays attached and its owner
    // learns of it through the pool's error channel.
    if (!found->second->detach) {
      TOLV_THROW(ex::DedupEngine::DedupException, "There should be detach-callback before detach stage [%s, %d]",
                 chainName(key.chain), key.stage);
    }
    // Sent through the entry, hence before the erase that may destroy it.
    found->second->detach->send();
    stages.erase(found);
    resetCursor();
  }

  // Sent after the handler ends, so the receiver holds the last reference.
  void detachStageCB(const StageIdx& key) {
    std::exception_ptr error;
    try {
      removeStage(key);
    } catch (const ex::Exception& e) {
      TOLV_LOG_ERROR("failed to detach job chain[%s], err[%s] ", chainName(key.chain), e.what());
      error = std::current_exception();
    } catch (const std::exception& e) {
      TOLV_LOG_ERROR("failed to detach job chain[%s], err[%s] ", chainName(key.chain), e.what());
      error = ExceptionPreserve::unknownEptr(e);
    }
    // Unlike a failed attach, a failed detach goes to the pool's error channel, as there may be no
    // stage entry to take a channel from.
    if (error) errorNotifier->send(std::move(error));
  }

  // Control thread entry point for each event. If the status update throws, no dispatch follows
  // for this event; the error goes to the pool's error channel and the thread carries on.
  void handleEventCB(EventData event) {
    std::exception_ptr error;
    try {
      timed(profiling(), dispatcherProfile, Profile::IDX_UPDATE_STATUS, [&] { updatePoolStatus(event); });
      timed(profiling(), dispatcherProfile, Profile::IDX_DISPATCH, [&] { dispatch(); });
    } catch (const ex::Exception& e) {
      TOLV_LOG_ERROR("Threadpool[%s] err [%s] ", name.c_str(), e.what());
      error = std::current_exception();
    } catch (const std::exception& e) {
      TOLV_LOG_ERROR("Threadpool[%s] err [%s] ", name.c_str(), e.what());
      error = ExceptionPreserve::unknownEptr(e);
    }
    if (error) errorNotifier->send(std::move(error));
  }

  void minusWorkingJobCount(StageInfo& info) {
    --busyWorkerCount;
    const int before = info.workingCount--;
    // The stage turns idle when its last job is back and nothing can follow: either no job is
    // known or a next queue is full. With a job ready and room ahead, the dispatch after this
    // update continues the work, so no idle period is opened.
    if (before == 1 && (!info.hasJob || info.nextStageFull.load() != 0)) info.chain->beginIdle(info.stage);
    if (busyWorkerCount < 0) {
      TOLV_THROW(ex::InvalidArgument, "bad parameter: [%zd], min:[%d]", static_cast<ssize_t>(busyWorkerCount), 0);
    }
    if (info.workingCount < 0) {
      TOLV_THROW(ex::InvalidArgument, "bad parameter: [%zd], min:[%d]", static_cast<ssize_t>(info.workingCount), 0);
    }
  }

  // Applies one event to the registry. Any stage it names must still be attached.
  void updatePoolStatus(EventData& event) {
    switch (event.type) {
      case NotifyType::JOB_DONE:
      case NotifyType::JOB_FAILED: {
        if (busyWorkerCount < 1) {
          TOLV_THROW(ex::DedupEngine::DedupException, "unknown case: all works are busy but accept JOB_DONE event [%d]",
                     busyWorkerCount);
        }
        const auto info = searchStage(event.idx);
        // The failure is sent before doneJob(), so it is already on its way when the chain may
        // turn idle.
        if (event.type == NotifyType::JOB_FAILED) info->error->send(std::move(event.error));
        minusWorkingJobCount(*info);
        TOLV_LOG_DEBUG("[%s][%s] JOB_DONE:  event[%d], return msg[0x%X], prev: [0x%X]", chainName(info->chain),
                       name.c_str(), static_cast<int>(event.type), event.report, info->lastReport);
        // The end-of-file job was the last one posted, so a count of 0 means that it and all jobs
        // before it are done.
        if (info->waitSplitEOF && info->workingCount == 0) info->waitSplitEOF = false;
        // A failed job carries report 0 and therefore counts as memory not full, which clears a
        // flag set by an earlier job.
        const uint32_t memFull = event.report & Module::REPORT_MODULE_MEM_FULL;
        const bool unsupported = memFull != 0 && mode != ThreadPoolMode::PER_QUEUE_PER_THREAD;
        if (!unsupported && memFull != (info->lastReport & Module::REPORT_MODULE_MEM_FULL)) {
          info->chain->setQueueFull(info->stage, memFull != 0);
          info->lastReport = event.report;
        }
        // The job is finished whatever its report says: count it, or the chain never turns idle.
        info->chain->doneJob(info->stage, event.done);
        // Thrown only now, when the counters and the chain are settled, so the unsupported report
        // costs an error message but no job.
        if (unsupported) {
          TOLV_THROW(ex::DedupEngine::DedupException,
                     "not support REPORT_MODULE_MEM_FULL if thread mode is not per-queue-per-thread, mode[%d]",
                     static_cast<int>(mode));
        }
        return;
      }
      case NotifyType::JOB_COMING: {
        const auto info = searchStage(event.idx);
        // The hint is set even while a next queue is full; dispatch() checks that separately.
        info->hasJob = true;
        TOLV_LOG_DEBUG("[%s][%s] JOB_COMING:  next_stage_full[%d]", chainName(info->chain), name.c_str(),
                       static_cast<int>(info->nextStageFull.load()));
        return;
      }
      case NotifyType::QUEUE_AVAIL: {
        const auto info = searchStage(event.idx);
        // Clears the bit of one next stage only. With stages 1 and 2 full the mask is 0x6; room in
        // stage 2 leaves 0x2, and the stage stays held by stage 1. The operation is atomic because
        // workers may set other bits at the same moment.
        info->nextStageFull.fetch_and(~(uint64_t{1} << event.next));
        TOLV_LOG_DEBUG("[%s][%s] QUEUE_AVAIL:  next_stage_full[%d]", chainName(info->chain), name.c_str(),
                       static_cast<int>(info->nextStageFull.load()));
        return;
      }
    }
    TOLV_THROW(ex::DedupEngine::DedupException, "unknown event[%d]", static_cast<int>(event.type));
  }

  // Gives 0 for no busy worker, 1 for some and 2 for the limit. With 4 threads the limit is 8, so
  // 7 posted jobs still give 1.
  int getWorkerStatus() const {
    if (busyWorkerCount > maxBusy) {
      TOLV_THROW(ex::DedupEngine::DedupException, "busy_worker_count can not exceed maximal counts");
    }
    if (busyWorkerCount < 0) {
      TOLV_THROW(ex::DedupEngine::DedupException, "busy_worker_count can not < 0: [%d]", busyWorkerCount);
    }
    if (busyWorkerCount == 0) return 0;
    return busyWorkerCount == maxBusy ? 2 : 1;
  }

  // Moves round the stages in map order, so that no stage is preferred: with three stages the
  // cursor goes -1, 0, 1, 2, 0. The registry must not be empty, which dispatch() ensures by
  // leaving first when no candidate remains.
  std::pair<std::shared_ptr<StageInfo>, int> getNextStage() {
    const int p = cursor;
    const int size = static_cast<int>(stages.size());
    if (p >= size) {
      TOLV_THROW(ex::InvalidArgument, "Error: invalid stage num [%d], stage_size[%zd]", p, static_cast<ssize_t>(size));
    }
    if (p + 1 == size || p == -1) {
      cursor = 0;
      cursorIt = stages.begin();
    } else {
      cursor = p + 1;
      ++cursorIt;
    }
    return {cursorIt->second, cursor};
  }

  // Marks the stage when the job ends a file. A second end-of-file job cannot be popped while the
  // mark is set, so meeting one means the bookkeeping is broken.
  void setWaitingEOF(StageInfo& info, const Job& job) {
    if (!job.isEOF()) return;
    if (info.waitSplitEOF) {
      TOLV_THROW(ex::DedupEngine::DedupException,
                 "[%s] impossible, previous split end of stream is not done but next end is coming",
                 chainName(info.chain));
    }
    info.waitSplitEOF = true;
  }

  // Hands out jobs one at a time, going round the stages, until the worker limit is reached or no
  // stage can give another job. The cursor survives between calls, so the next round continues
  // after the stage served last.
  void dispatch() {
    const size_t n = stages.size();
    // A stage found unable to run is struck off for the rest of this call, which guarantees that
    // the loop ends.
    std::vector<bool> candidate(n, true);
    size_t remaining = n;
    for (;;) {
      if (getWorkerStatus() == 2) {
        TOLV_LOG_DEBUG("[%s] stop dispatch, no stage can dispatch, busy_worker_count[%d]", name.c_str(),
                       busyWorkerCount);
        return;
      }
      if (remaining == 0) {
        TOLV_LOG_DEBUG("[%s] stop dispatch, no stage can dispatch", name.c_str());
        return;
      }
      const auto [info, pos] = getNextStage();
      TOLV_LOG_DEBUG("[%s] stage[%d/%zu] has_job[%d] next_stage_full[%llX] wait_split_EOF[%d] working[%d] busy[%d]",
                     name.c_str(), pos, n, static_cast<int>(info->hasJob),
                     static_cast<unsigned long long>(info->nextStageFull.load()), static_cast<int>(info->waitSplitEOF),
                     info->workingCount, busyWorkerCount);
      // The cursor still moves on, and since remaining is above 0 the walk reaches a candidate
      // within one round.
      if (!candidate[static_cast<size_t>(pos)]) continue;
      // A stage is held back without a known job, with a full next queue, during an end-of-file
      // wait or, in per-queue mode, while one of its jobs is out.
      if (!info->hasJob || info->nextStageFull.load() != 0 || info->waitSplitEOF ||
          (mode == ThreadPoolMode::PER_QUEUE_PER_THREAD && info->workingCount > 0)) {
        candidate[static_cast<size_t>(pos)] = false;
        --remaining;
        continue;
      }
      auto [job, left] = info->chain->popJob(info->stage);
      if (!job) {
        // The hint was outdated. The stage is struck off when the cursor comes round again.
        info->hasJob = false;
        continue;
      }
      setWaitingEOF(*info, *job);
      auto self = shared_from_this();
      // Captured by a name of its own: clang 14 refuses to capture a structured binding.
      boost::asio::post(workerIo,
                        [self, info = info, job = std::move(job)]() mutable { self->jobWrap(info, std::move(job)); });
      // Checked before the counts go up, so it fires only for a stage with nothing under way. The
      // posted job may already run, but its report has to queue behind this handler on the single
      // control thread, so it cannot find the counts too low.
      if (info->workingCount == 0) info->chain->endIdle(info->stage);
      ++busyWorkerCount;
      ++info->workingCount;
      if (left == 0) info->hasJob = false;
    }
  }

  // Worker thread: runs one job and reports it to the control thread.
  void jobWrap(const std::shared_ptr<StageInfo>& info, std::unique_ptr<Job> job) {
    const bool on = profiling();
    Profile::TimePoint from;
    uint64_t done = 0;
    Module::Report report = 0;
    std::exception_ptr error;
    try {
      // Inside the try block, so even a missing job is reported as failed and its place among the
      // busy workers is given back.
      if (!job) TOLV_THROW(ex::InvalidArgument, "bad parameter");
      if (on) workerProfile.start(Profile::IDX_PRE_EXEC_MODULE, from);
      bool emitted = false;
      const std::shared_ptr<JobChain>& chain = info->chain;
      const int stage = info->stage;
      // Captures locals by reference and is valid only until execModule() returns; a module must
      // not keep it. The stage's mask goes along so that a full target queue can hold back this
      // stage.
      const EmitFn emit = [&chain, stage, &info, &emitted](std::unique_ptr<Job>& out, int next) {
        chain->pushJob(stage, out, next, info->nextStageFull, emitted);
      };
      if (on) {
        const auto now = std::chrono::steady_clock::now();
        workerProfile.end(Profile::IDX_PRE_EXEC_MODULE, from, now);
        // One time stamp ends the preparation and begins the execution, so no time is lost between
        // the two. A job that throws adds no execution time.
        from = now;
      }
      done = chain->execModule(stage, std::move(job), emit, report);
      if (on) workerProfile.end(Profile::IDX_EXEC_MODULE, from, std::chrono::steady_clock::now());
    } catch (const ex::Exception& e) {
      // The engine's own exceptions travel unchanged; the handlers below turn everything else into
      // one. An exception leaving this function would otherwise end the process.
      TOLV_LOG_ERROR("failed to execute module [%d]: %s", info->stage, e.what());
      error = std::current_exception();
    } catch (const std::exception& e) {
      TOLV_LOG_ERROR("failed to execute module [%d]: %s", info->stage, e.what());
      error = ExceptionPreserve::unknownEptr(e);
    } catch (...) {
      TOLV_LOG_ERROR("failed to execute module [%d]", info->stage);
      error = ExceptionPreserve::unknownEptr(std::runtime_error("non-standard exception"));
    }
    if (on) workerProfile.start(Profile::IDX_POST_EXEC_MODULE, from);
    // The event type and the two values below depend on the error still being set, so it is moved
    // out last.
    EventData event{error ? NotifyType::JOB_FAILED : NotifyType::JOB_DONE, {info->chain, info->stage}};
    event.report = error ? 0 : report;
    event.done = error ? 0 : done;
    event.error = std::move(error);
    raise(std::move(event));
    if (on) workerProfile.end(Profile::IDX_POST_EXEC_MODULE, from, std::chrono::steady_clock::now());
  }

  std::vector<ThreadPool::Statistic> statistics() const {
    std::vector<ThreadPool::Statistic> out;
    // Control thread only. busyWorkerCount is the figure for the whole pool and is repeated in
    // each row, while workingCount belongs to the row's stage.
    for (const auto& [key, info] : stages) {
      const StageStatus status = info->chain->info(info->stage);
      out.push_back({status.chainName, static_cast<int>(status.queueLength), status.moduleMemFull, status.moduleInfo,
                     busyWorkerCount, info->workingCount, info->hasJob, info->nextStageFull.load()});
    }
    return out;
  }
};

ThreadPool::ThreadPool(ModuleType type, ThreadPoolMode mode, int threads, std::shared_ptr<Notify> errorNotifier,
                       Flags flags) {
  // Checked before any thread exists. The notifier is required because errors on the control
  // thread have no caller to return to.
  if (threads < 1 || !errorNotifier) {
    TOLV_THROW(ex::InvalidArgument, "Error: invalid thread counts [%d] or no error notificator", threads);
  }
  impl_ = std::make_shared<Impl>();
  Impl& p = *impl_;
  p.type = type;
  p.name = strModuleType(type);
  p.mode = mode;
  p.flags = flags;
  p.threads = threads;
  // Besides the running jobs, as many may wait in the worker context, so a thread that finishes
  // finds its next job without waiting for the control thread. Further jobs stay in their queues.
  p.maxBusy = 2 * threads;
  p.errorNotifier = std::move(errorNotifier);
  p.resetCursor();
  p.eventChannel.init(&p.controlIo);
  p.attachChannel.init(&p.controlIo);
  p.detachChannel.init(&p.controlIo);
  // The guards must exist before the threads start: run() returns at once on a context without
  // work.
  p.workerGuard.emplace(p.workerIo.get_executor());
  p.controlGuard.emplace(p.controlIo.get_executor());
  // Each thread holds the pool state, so a pool dropped on one of its own threads stays valid until it ends.
  for (int i = 0; i < threads; ++i) p.threadGroup.emplace_back([state = impl_] { state->workerIo.run(); });
  p.threadGroup.emplace_back([state = impl_] { state->controlIo.run(); });
  p.controlThread = p.threadGroup.back().get_id();
}

// Lets the queued work finish, unlike stop(), which drops it. After a stop() the threads are no
// longer joinable and the loop passes over them.
ThreadPool::~ThreadPool() {
  try {
    impl_->workerGuard.reset();
    impl_->controlGuard.reset();
    for (std::thread& t : impl_->threadGroup) {
      if (t.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself. When the last owner lets go on a pool thread, that thread
        // is detached and ends by itself, holding the state meanwhile.
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
    // Only a detached thread can still be in its loop here; this ends it after the handler it is
    // running.
    impl_->workerIo.stop();
    impl_->controlIo.stop();
  } catch (const std::exception& e) {
    TOLV_LOG_ERROR("failed to join threads of pool[%s]: %s", impl_->name.c_str(), e.what());
  }
}

void ThreadPool::stop() {
  for (boost::asio::io_context* io : {&impl_->workerIo, &impl_->controlIo}) io->stop();
  // stopped() turns true at once, while handlers still run: the caller may release the stages they run, so wait
  // until every thread has left its handler.
  bool joinedAll = true;
  for (std::thread& t : impl_->threadGroup) {
    if (t.get_id() == std::this_thread::get_id()) {
      joinedAll = false;
    } else if (t.joinable()) {
      t.join();
    }
  }
  // Called from a pool thread, which is still inside a handler: the stages and handlers stay, and
  // halted remains false.
  if (!joinedAll) return;
  // An attached stage holds its chain, the chain its pools, and a queued handler the pool state: let go of all of
  // them, or a stream still attached at shutdown keeps pools and chain alive for good.
  impl_->halted = true;
  // The control thread has ended, so the registry may now be changed from the calling thread.
  impl_->stages.clear();
  impl_->resetCursor();
  impl_->workerIo.dropQueued();
  impl_->controlIo.dropQueued();
}

const std::string& ThreadPool::name() const { return impl_->name; }
ModuleType ThreadPool::moduleType() const { return impl_->type; }
ThreadPoolMode ThreadPool::mode() const { return impl_->mode; }

// Registers the stage and waits until the control thread has done so. It must not be called on the
// control thread, which would then wait for itself. A refused stage is reported through the hook
// only.
void ThreadPool::attachStage(const std::shared_ptr<JobChain>& chain, int stage, StageHook& hook, Notify& jobNotifier) {
  const std::weak_ptr<Impl> weakSelf = impl_;
  const std::weak_ptr<JobChain> weakChain = chain;
  // Weak: the queue that holds this channel belongs to the chain, which must not keep itself alive.
  jobNotifier.init(&impl_->controlIo, [weakSelf, weakChain, stage] {
    const auto self = weakSelf.lock();
    const auto owner = weakChain.lock();
    // A notification that arrives after the pool state or the chain is gone is dropped.
    if (self && owner) self->handleEventCB({NotifyType::JOB_COMING, {owner, stage}});
  });
  // A stopped context runs no handler, so the wait below would never end.
  if (impl_->controlIo.stopped())
    TOLV_THROW(ex::DedupEngine::DedupException, "thread pool [%s] is stopped", impl_->name.c_str());
  // A promise cannot be copied, so the handler and this function share one.
  auto registered = std::make_shared<std::promise<void>>();
  std::future<void> done = registered->get_future();
  auto self = impl_;
  impl_->attachChannel.send([self, key = StageIdx{chain, stage}, hook, registered] {
    self->attachStageCB(key, hook);
    registered->set_value();
  });
  done.wait();
}

// Returns without waiting. The hook's detach channel tells when the stage has left the registry,
// the pool's error channel when it could not.
void ThreadPool::detachStage(const std::shared_ptr<JobChain>& chain, int stage) {
  if (impl_->halted) return;  // stop() already let go of every stage
  auto self = impl_;
  impl_->detachChannel.send([self, key = StageIdx{chain, stage}] { self->detachStageCB(key); });
}

// Makes a pop from the queue of stage next wake stage prev, the one that fills it: the event is
// addressed to prev and clears the bit of next in its mask.
void ThreadPool::monitorJobPop(const std::shared_ptr<JobChain>& chain, int prev, int next, Notify& spaceNotifier) {
  for (int id : {prev, next}) {
    // The number of the next stage serves as a bit position in a 64-bit mask, so 64 is already out
    // of range.
    if (id < 0 || id >= MAX_STAGE_ID) {
      TOLV_THROW(ex::InvalidArgument, "bad parameter: [%d], lower[%d], upper[%d]", id, -1, MAX_STAGE_ID);
    }
  }
  const std::weak_ptr<Impl> weakSelf = impl_;
  const std::weak_ptr<JobChain> weakChain = chain;
  spaceNotifier.init(&impl_->controlIo, [weakSelf, weakChain, prev, next] {
    const auto self = weakSelf.lock();
    const auto owner = weakChain.lock();
    if (self && owner) self->handleEventCB({NotifyType::QUEUE_AVAIL, {owner, prev}, next});
  });
}

std::vector<ThreadPool::Statistic> ThreadPool::info() {
  // The registry belongs to the control thread: read it there.
  if (std::this_thread::get_id() == impl_->controlThread) return impl_->statistics();
  if (impl_->controlIo.stopped())
    TOLV_THROW(ex::DedupEngine::DedupException, "thread pool [%s] is stopped", impl_->name.c_str());
  auto answer = std::make_shared<std::promise<std::vector<Statistic>>>();
  std::future<std::vector<Statistic>> result = answer->get_future();
  auto self = impl_;
  impl_->post([self, answer] {
    try {
      answer->set_value(self->statistics());
    } catch (...) {
      answer->set_exception(std::current_exception());
    }
  });
  return result.get();
}

// Builds a new object with the dispatcher and worker figures added together; the caller owns it.
std::unique_ptr<Utils::Profile> ThreadPool::getProfile() const {
  auto total = std::make_unique<Utils::Profile>();
  total->add(impl_->dispatcherProfile);
  total->add(impl_->workerProfile);
  return total;
}

void ThreadPool::notifyErr(std::exception_ptr e) { impl_->errorNotifier->send(std::move(e)); }

}  // namespace DedupEngine::Parallel
