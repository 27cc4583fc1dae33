/*
 * Holds jobs between stages in arrival order under one mutex and tells the neighbours when they
 * can go on. The consumer is notified when an empty queue gets its first job, the producer when a
 * full one drops below capacity. Fullness is only reported: push stores the job regardless.
 */
#include <tolvdedup-engine/parallel/queue.h>

#include <deque>
#include <mutex>

#include <tolvkit/exception/classes.h>

#include <tolvdedup-engine/repository/job.h>
#include <tolvdedup-engine/util/notify.h>

#include "parallel_log.h"

namespace DedupEngine::Parallel {

struct Queue::Impl {
  uint64_t capacity;
  LengthFn onLength;
  std::shared_ptr<Notify> spaceNotifier;
  std::shared_ptr<Notify> jobNotifier;
  mutable std::mutex mutex;
  std::deque<std::unique_ptr<Job>> jobs;
  bool memFull = false;
};

Queue::Queue(uint64_t capacity, LengthFn onLength) : impl_(std::make_unique<Impl>()) {
  if (capacity == 0) {
    TOLV_THROW(tolvkit::exception::InvalidArgument, "bad parameter: [%zd], min:[%d]", static_cast<ssize_t>(capacity),
               1);
  }
  impl_->capacity = capacity;
  impl_->onLength = std::move(onLength);
}

Queue::~Queue() = default;

void Queue::init(std::shared_ptr<Notify> spaceNotifier, std::shared_ptr<Notify> jobNotifier) {
  std::lock_guard lock(impl_->mutex);
  impl_->spaceNotifier = std::move(spaceNotifier);
  impl_->jobNotifier = std::move(jobNotifier);
}

void Queue::push(std::unique_ptr<Job> job, bool& full, const std::function<void()>& onFull) {
  if (!job) TOLV_THROW(tolvkit::exception::InvalidArgument, "bad parameter");
  bool wasEmpty = false;
  std::shared_ptr<Notify> notifier;
  {
    std::lock_guard lock(impl_->mutex);
    wasEmpty = impl_->jobs.empty();
    impl_->jobs.push_back(std::move(job));
    const uint64_t length = impl_->jobs.size();
    if (impl_->onLength) impl_->onLength(length);
    full = length >= impl_->capacity || impl_->memFull;
    // Runs under the lock, so no pop can signal space before onFull has finished. It must not call
    // back into this queue, whose mutex is not recursive.
    if (full && onFull) onFull();
    notifier = impl_->jobNotifier;
  }
  if (wasEmpty && notifier) notifier->send();
}

std::pair<std::unique_ptr<Job>, uint64_t> Queue::pop() {
  std::unique_ptr<Job> job;
  uint64_t length = 0;
  bool wasFull = false;
  std::shared_ptr<Notify> notifier;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->jobs.empty()) return {nullptr, 0};
    // Equality picks the one pop that makes room: with capacity 4 and 6 jobs, the pops to 5 and 4
    // stay silent and the one from 4 to 3 signals. While memFull is set, nothing is signalled.
    wasFull = !impl_->memFull && impl_->jobs.size() == impl_->capacity;
    job = std::move(impl_->jobs.front());
    impl_->jobs.pop_front();
    length = impl_->jobs.size();
    if (impl_->onLength) impl_->onLength(length);
    notifier = impl_->spaceNotifier;
  }
  if (wasFull && notifier) notifier->send();
  return {std::move(job), length};
}

QueueInfo Queue::info() const {
  std::lock_guard lock(impl_->mutex);
  return {impl_->jobs.size(), impl_->memFull};
}

void Queue::setModuleMemFull(bool full) {
  std::lock_guard lock(impl_->mutex);
  // Makes up for the space signal that pop held back while memFull was set.
  if (impl_->memFull && !full && impl_->jobs.size() < impl_->capacity && impl_->spaceNotifier) {
    impl_->spaceNotifier->send();
    PARALLEL_LOG_DEBUG("Queue pseudo available: send notify");
  }
  impl_->memFull = full;
}

}  // namespace DedupEngine::Parallel
