// korvi-build: own-unit (CompositionExecute::Impl holds a type from this file's anonymous namespace)
#include <tolvdedup-engine/repository/composition_execute.h>

#include <mutex>
#include <utility>

#include <tolvkit/exception/classes.h>
#include <tolvkit/pool/worker_pool.h>

#include <tolvdedup-engine/repository/composition_read.h>
#include <tolvdedup-engine/util/prog_stack.h>

namespace DedupEngine {

namespace ex = tolvkit::exception;

CompStore::CompStore(tolvkit::Path path, bool remote) : path_(std::move(path)), remote_(remote) {}

CompStore::~CompStore() = default;

// Keeps the open reader while stream and session stay the same, so a run of addresses from one
// composition opens it once and just moves to the next offset. Another composition replaces the
// reader, which invalidates references returned earlier.
CompositionRead& CompStore::prepare(const CompAddress& address) {
  if (!reader_ || reader_->getStreamID() != address.streamId || reader_->getSessID() != address.sessionId) {
    reader_ = std::make_unique<CompositionRead>(path_, address.streamId, address.sessionId, false, true, remote_);
  }
  reader_->prepare(address.offset);
  return *reader_;
}

// Makes one store per worker, so readers are not shared between threads. A count of 0 gives an
// empty list.
std::list<std::unique_ptr<CompStore>> gen_comp_store(const tolvkit::Path& path, unsigned count, bool remote) {
  std::list<std::unique_ptr<CompStore>> stores;
  for (unsigned i = 0; i < count; ++i) stores.push_back(std::make_unique<CompStore>(path, remote));
  return stores;
}

namespace {

// Steps of one level come from every worker.
struct ProgressLock {
  explicit ProgressLock(ProgStack* stack) : level(stack) {}

  std::mutex mutex;
  ProgStack* level;
};

using Pool = tolvkit::WorkerPoolAdv<CompAddress, CompStore>;

}  // namespace

struct CompositionExecute::Impl {
  // Declared first so that it outlives the pool whose workers use it.
  std::unique_ptr<ProgressLock> progress;
  std::unique_ptr<Pool> pool;
  // Lets exec tell a queue stopped by cancel from one stopped by a failed worker.
  bool cancelled = false;
};

CompositionExecute::CompositionExecute(const tolvkit::Path& path, unsigned threads, bool remote, Function function,
                                       ProgStack* progress)
    : impl_(std::make_unique<Impl>()) {
  if (progress != nullptr) impl_->progress = std::make_unique<ProgressLock>(progress);
  Pool::JobFunction worker;
  // An empty function leaves the worker empty too, so the pool can refuse it; wrapping it would
  // hide that until the first job.
  if (function) {
    worker = [function = std::move(function), lock = impl_->progress.get()](CompAddress&& address, CompStore* store,
                                                                            int) {
      if (store == nullptr) TOLV_THROW(ex::InvalidArgument, "Empty store");
      function(*store, address);
      // Steps after the function has returned, so a record that throws is not counted as progress.
      if (lock != nullptr) {
        std::lock_guard<std::mutex> guard(lock->mutex);
        lock->level->step();
      }
    };
  }
  impl_->pool = std::make_unique<Pool>(threads, QUEUE_SIZE, std::move(worker), gen_comp_store(path, threads, remote),
                                       tolvkit::kWaitForever, nullptr, false);
}

CompositionExecute::~CompositionExecute() = default;

// Queues one address. After cancel it is dropped silently; after a worker's failure, join throws
// that failure here in the producer's thread.
void CompositionExecute::exec(CompAddress&& address) {
  try {
    impl_->pool->jobQueue.push(std::move(address));
  } catch (const ex::QueueStuck&) {
    if (impl_->cancelled) return;
    // A worker failed and stopped the queue: its failure is what the owner must see.
    impl_->pool->join();
  }
}

uint64_t CompositionExecute::finish() { return impl_->pool->join(); }

void CompositionExecute::cancel() {
  // Set before the pool is cancelled, so an exec that meets the stopped queue finds the flag and
  // returns.
  impl_->cancelled = true;
  impl_->pool->cancel();
}

}  // namespace DedupEngine
