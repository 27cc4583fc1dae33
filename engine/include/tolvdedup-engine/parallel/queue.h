// The input queue of one stage of one job chain: first in, first out, with a soft
// capacity. A push never refuses a job; it tells the producer that the queue is now
// full, and the queue sends its space notifier once per full -> not-full edge. The
// job notifier is sent once per empty -> non-empty edge, so the consumer must drain
// the queue (or remember it is not empty) after one notification.
//
// Thread-safety: every operation takes the queue's mutex. The length callback and
// onFull run under it and must not call back into the queue; notifiers are sent
// after it is released. Jobs still queued are destroyed with the queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace DedupEngine {
class Job;
}

namespace DedupEngine::Parallel {

class Notify;

struct QueueInfo {
  uint64_t length = 0;
  bool moduleMemFull = false;
};

class Queue {
 public:
  using LengthFn = std::function<void(uint64_t)>;

  // InvalidArgument "bad parameter: [%zd], min:[%d]" for a capacity of 0.
  // `onLength` gets the new length after every push and pop.
  Queue(uint64_t capacity, LengthFn onLength);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Called once, before any job flows.
  void init(std::shared_ptr<Notify> spaceNotifier, std::shared_ptr<Notify> jobNotifier);
  // Appends `job` (InvalidArgument "bad parameter" for null, nothing changes). `full`
  // becomes true when the length reaches capacity or the memory-full flag is set; then
  // `onFull` (may be empty) runs under the mutex.
  void push(std::unique_ptr<Job> job, bool& full, const std::function<void()>& onFull);
  // (front job, new length); (null, 0) on an empty queue.
  std::pair<std::unique_ptr<Job>, uint64_t> pop();
  QueueInfo info() const;
  // While set, pushes report full and pops send no space notification; clearing it
  // below capacity sends the space notifier once.
  void setModuleMemFull(bool full);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DedupEngine::Parallel
