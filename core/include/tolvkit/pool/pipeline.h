// A chain of worker pools: each node takes items from its bounded queue, runs its
// stage function on them and hands any number of items on to the next node
// through the emit function it is given; the last node consumes.
//
// A stage failure stops its node; the stop travels upstream (pushes into a
// stopped node raise QueueStuck), so the feeder's next push raises QueueStuck and
// join() then raises the stage's own exception, cancelling the nodes after it.
// Items still queued in cancelled nodes are destroyed unprocessed.
//
// Owner's order, from one thread: construct; push; optionally lockFlush(i) and
// unlock(); join() at the end. A pipeline is joined before it is destroyed,
// unless an exception is propagating (every node is then cancelled).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <vector>

#include <tolvkit/pool/job_queue.h>
#include <tolvkit/pool/worker_pool.h>

namespace tolvkit {

namespace pool_detail {
[[noreturn]] void raiseEmptyNodeList();
[[noreturn]] void raiseEnqueueAtEnd();
}  // namespace pool_detail

template <class T>
class Pipeline {
 public:
  using Emit = std::function<void(T&&)>;
  // (item, emit into the next node, index of the calling worker within its node)
  using StageFunction = std::function<void(T&&, Emit, int)>;

  struct NodeInfo {
    uint32_t threadNum = 1;  // >= 1
    uint64_t queueSize = 1;  // >= 1
    StageFunction func;
    // How long a worker waits for an item before the node's time-out handling
    // runs; kWaitForever waits without limit.
    int64_t timeout = kWaitForever;
    // Run when the whole node had no item for `timeout` ms; without one such a
    // time-out fails the node with Timeout.
    std::function<void()> timeoutCallback;
    bool useTimer = false;  // measure the node's busy time
  };

  // Starts every node. InvalidArgument "Empty node list" for no node; a refused
  // node (zero workers, zero capacity, no stage function) raises the pool's
  // InvalidArgument after the nodes already started are cancelled.
  explicit Pipeline(const std::vector<NodeInfo>& nodes) {
    if (nodes.empty()) pool_detail::raiseEmptyNodeList();
    try {
      for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
        Emit emit;
        if (pools_.empty()) {
          emit = [](T&&) { pool_detail::raiseEnqueueAtEnd(); };
        } else {
          JobQueue<T>* next = &pools_.front().jobQueue;
          emit = [next](T&& item) { next->push(std::move(item)); };
        }
        typename WorkerPool<T>::Function fn;  // stays empty for a missing stage so the pool refuses it
        if (node->func) {
          fn = [func = node->func, emit = std::move(emit)](T&& item, int worker) {
            func(std::move(item), emit, worker);
          };
        }
        pools_.emplace_front(node->threadNum, node->queueSize, std::move(fn), node->timeout, node->timeoutCallback,
                             node->useTimer);
        if (std::next(pools_.begin()) != pools_.end()) {
          // Waiting for room downstream is not busy time of this node.
          std::next(pools_.begin())->jobQueue.producerTimer = pools_.front().jobTimer.get();
        }
      }
    } catch (...) {
      cancelFrom(0);
      throw;
    }
  }

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  ~Pipeline() {
    if (std::uncaught_exceptions() > 0) {
      // Downstream first, so that no upstream worker stays blocked on a full or
      // locked queue further down; every queue lives until all are stopped.
      cancelFrom(0);
    }
    while (!pools_.empty()) pools_.pop_front();
  }

  // Into the first node's queue: blocks while it is full or locked; QueueStuck
  // "Queue stuck due to stop()" once the pipeline has stopped, Exception "Error:
  // push job after finish" after join().
  void push(T&& item) { pools_.front().jobQueue.push(std::move(item)); }

  // Drains the nodes from `startIndex` (<= node count) on, front to back, and
  // leaves them locked until unlock(); returns each flushed node's busy time in
  // ms (0 without timer). On failure every node is unlocked and the error raised.
  std::vector<uint64_t> lockFlush(unsigned int startIndex) {
    std::vector<uint64_t> busy;
    try {
      size_t index = 0;
      for (auto& pool : pools_) {
        if (index >= startIndex) {
          pool.jobQueue.lockFlush(pool.jobCounts.size());
          if (index < lockedFrom_) lockedFrom_ = index;
          busy.push_back(busyMs(pool));
        }
        ++index;
      }
    } catch (...) {
      unlock();
      throw;
    }
    return busy;
  }

  // Clears the lock on every node and wakes the producers waiting for it.
  void unlock() {
    for (auto& pool : pools_) pool.jobQueue.unlockFlush();
    lockedFrom_ = kNotLocked;
  }

  // Ends the input and joins the nodes in order; returns each node's busy time
  // in ms. The first failure is raised after every later node was cancelled.
  // While nodes are locked: Exception "finish() while being locked" (a failure
  // of an earlier node comes first); every worker has ended either way.
  std::vector<uint64_t> join() {
    std::vector<uint64_t> busy;
    std::exception_ptr lockFailure;
    size_t stopAt = pools_.size();
    if (lockedFrom_ != kNotLocked) {
      // Nodes before a locked one could block in a push for ever; refuse the
      // locked node first, so that those pushes fail and their nodes can end.
      stopAt = lockedFrom_;
      try {
        std::next(pools_.begin(), static_cast<std::ptrdiff_t>(stopAt))->join();
      } catch (...) {
        lockFailure = std::current_exception();
      }
      cancelFrom(stopAt);
    }
    size_t index = 0;
    for (auto& pool : pools_) {
      if (index == stopAt) break;
      try {
        busy.push_back(pool.join());
      } catch (...) {
        cancelFrom(index + 1);
        throw;
      }
      ++index;
    }
    if (lockFailure) std::rethrow_exception(lockFailure);
    return busy;
  }

 private:
  static constexpr size_t kNotLocked = static_cast<size_t>(-1);

  static uint64_t busyMs(WorkerPool<T>& pool) {
    if (!pool.jobTimer) return 0;
    std::lock_guard<std::mutex> lock(pool.jobTimer->mutex);
    return pool.jobTimer->busyTotal / 1000000;
  }

  // Cancels the nodes from `first` on, the last node first.
  void cancelFrom(size_t first) {
    size_t index = pools_.size();
    for (auto pool = pools_.rbegin(); pool != pools_.rend() && index > first; ++pool, --index) pool->cancel();
  }

  std::list<WorkerPool<T>> pools_;  // node order; created in place, never moved
  size_t lockedFrom_ = kNotLocked;  // first node left locked by lockFlush
};

}  // namespace tolvkit
