// A bounded, blocking first-in-first-out queue of jobs with a flush handshake.
//
// States: open; locked by lockFlush (producers wait) until unlockFlush;
// finished (no more pushes; consumers drain, then get EndOfQueue); stopped
// (final: every waiting party leaves with QueueStuck, queued jobs are no longer
// handed out). Jobs are moved in and out, never copied. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <mutex>

#include <tolvkit/pool/job_timer.h>

namespace tolvkit {

// The time-out with which a consumer waits without limit.
inline constexpr long long kWaitForever = std::numeric_limits<long long>::min();

namespace pool_detail {
[[noreturn]] void raiseInvalidSize(size_t capacity);
[[noreturn]] void raiseQueueStuck();
[[noreturn]] void raisePushAfterFinish();
[[noreturn]] void raiseInvalidTimeout(long long timeoutMs);
[[noreturn]] void raiseTimeout(long long timeoutMs);
[[noreturn]] void raiseEndOfQueue();
[[noreturn]] void raiseFinishWhileLocked();
[[noreturn]] void raiseLockFlushAfterFinish();
}  // namespace pool_detail

template <class Job>
class JobQueue {
 public:
  // A capacity of 0 raises InvalidArgument "Invalid size[0]".
  explicit JobQueue(size_t capacity) : capacity_(capacity) {
    if (capacity == 0) pool_detail::raiseInvalidSize(capacity);
  }
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Blocks while the queue is full or locked. Raises QueueStuck once stopped,
  // Exception "Error: push job after finish" once finished.
  void push(Job&& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    countOut(producerTimer);
    while (locked_ || count_ >= capacity_) {
      if (stopped_) pool_detail::raiseQueueStuck();
      notFull_.wait(lock);
    }
    if (stopped_) pool_detail::raiseQueueStuck();
    if (finished_) pool_detail::raisePushAfterFinish();
    jobs_.push_back(std::move(job));
    if (count_++ == 0) notEmpty_.notify_all();
    countIn(producerTimer);
  }

  // The oldest job. Waits without limit for kWaitForever, else at most
  // timeoutMs (>= 1) and then raises Timeout. Raises QueueStuck once stopped
  // (even with jobs queued) and EndOfQueue once finished and drained.
  Job pop(long long timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    if (locked_ && count_ == 0) flushed_.notify_all();
    countOut(consumerTimer);
    if (timeoutMs == kWaitForever) {
      while (count_ == 0 && !finished_ && !stopped_) notEmpty_.wait(lock);
    } else {
      if (timeoutMs < 1) {
        --waiting_;
        pool_detail::raiseInvalidTimeout(timeoutMs);
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
      while (count_ == 0 && !finished_ && !stopped_) {
        if (notEmpty_.wait_until(lock, deadline) == std::cv_status::timeout && count_ == 0 && !finished_ && !stopped_) {
          --waiting_;
          countIn(consumerTimer);
          pool_detail::raiseTimeout(timeoutMs);
        }
      }
    }
    --waiting_;
    if (stopped_) pool_detail::raiseQueueStuck();
    if (count_ == 0) pool_detail::raiseEndOfQueue();
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    if (count_-- == capacity_) notFull_.notify_all();
    countIn(consumerTimer);
    return job;
  }

  // No more jobs will come. Refused (Exception "finish() while being locked")
  // while a flush holds the queue, unless it is stopped.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (locked_ && !stopped_) pool_detail::raiseFinishWhileLocked();
    finished_ = true;
    notEmpty_.notify_all();
  }

  // Locks out producers and waits until the queue is empty and `n` consumers
  // wait in pop; returns with the queue still locked. Raises Exception "Error:
  // lockFlush after finish()" once finished, QueueStuck once stopped.
  void lockFlush(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished_) pool_detail::raiseLockFlushAfterFinish();
    locked_ = true;
    while (!stopped_) {
      if (waiting_ == n && count_ == 0) return;
      flushed_.wait(lock);
    }
    pool_detail::raiseQueueStuck();
  }

  // Whether a flush holds producers out (from lockFlush until unlockFlush).
  bool flushLocked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return locked_;
  }

  void unlockFlush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (locked_) {
      locked_ = false;
      notFull_.notify_all();
    }
  }

  // Stops the queue for good and wakes everybody (a pool's cancel or a failing worker).
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
    flushed_.notify_all();
  }

  // Timers charged by push and pop; not owned, may be null.
  JobTimer* producerTimer = nullptr;
  JobTimer* consumerTimer = nullptr;

 private:
  const size_t capacity_;
  bool finished_ = false;
  bool stopped_ = false;
  bool locked_ = false;
  std::list<Job> jobs_;
  size_t count_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  size_t waiting_ = 0;
  std::condition_variable flushed_;
};

}  // namespace tolvkit
