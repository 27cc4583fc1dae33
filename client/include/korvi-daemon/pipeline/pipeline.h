// A chain of stages, each on a thread of its own, that hand untyped work objects on through
// blocking queues. The first stage (the source) creates objects and registers them with the
// manager together with their deleter; the last hand-over frees them. A bound on registered
// objects makes the source wait while that many are in flight. A supervising thread starts the
// stages, polls them every 100 ms, passes an abort on to every queue and sees when all are done.
//
// Thread-safety: every operation may be called from any thread unless its comment says otherwise.
// Stages are owned by the code that builds the chain and must outlive the manager's supervising
// task (destroy them only after isFinished()). Deleters run under the manager's mutex and must not
// call back into it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

// The input of one stage; never owns its objects.
class BlockingQueue {
 public:
  void push(void* object);
  // The oldest object, waiting at most `timeout` seconds (-1: until notify()) when empty. Objects
  // already queued come out even after abort(); after a wait nothing does once aborted.
  void* pop(int timeout);
  size_t size();
  // Marks the queue aborted; wakes nobody.
  void abort();
  bool isAborted() const { return aborted_.load(); }
  // Wakes every waiter.
  void notify();
  // Waits once for a wake-up.
  void wait();

 private:
  std::atomic<bool> aborted_{false};
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::list<void*> items_;
};

class PipelineManager;

// One stage. Its run() is the stage's body: the source registers and hands over what it makes and
// returns when done or aborted; any other stage loops until isAbort() or noMoreIncomingObject(),
// pops with a time-out, works and hands over.
class PipelineWorker {
 public:
  PipelineWorker() = default;
  virtual ~PipelineWorker();  // waits for the stage's thread
  PipelineWorker(const PipelineWorker&) = delete;
  PipelineWorker& operator=(const PipelineWorker&) = delete;

  virtual void run() = 0;

  // To the next stage's input, or to the manager's freeObject at the last stage.
  void handoverObject(void* object);
  // True for the source, or when the previous stage has finished and this input is empty.
  bool noMoreIncomingObject();
  // Whether this stage's thread has ended. Only after the chain was started.
  bool isThreadDone() const;

  BlockingQueue& input() { return input_; }
  PipelineManager& manager() const { return *manager_; }

 private:
  friend class PipelineManager;

  std::future<void> task_;
  PipelineManager* manager_ = nullptr;
  PipelineWorker* previous_ = nullptr;
  PipelineWorker* next_ = nullptr;
  BlockingQueue input_;
};

class PipelineManager {
 public:
  using Deleter = void (*)(void*);

  PipelineManager() = default;
  // Waits for the supervising task, then frees every object still registered.
  ~PipelineManager();
  PipelineManager(const PipelineManager&) = delete;
  PipelineManager& operator=(const PipelineManager&) = delete;

  // Appends a stage (not owned); the first is the source, the last the sink. Before process().
  void pushWorker(PipelineWorker* worker);
  // The most objects registered at once; -1 for no bound.
  void setProcessingObjectMax(int max);
  // Starts the supervising task and returns at once. Once per manager.
  void process();

  // Registers `object` with its deleter, waiting while the bound is reached. False, leaving the
  // object to the caller, when an abort or error ended the wait.
  bool requestNewObject(void* object, Deleter deleter);
  // Frees a registered object through its deleter and makes room for another. False, touching
  // nothing, for an object that is not registered.
  bool freeObject(void* object);

  void setAbort();  // also marks every stage's input aborted
  bool isAbort() const { return abort_.load(); }
  void setError();
  bool isError() const { return error_.load(); }
  void setCancel();
  bool isCancel() const { return cancel_.load(); }

  // Whether the supervising task has ended (every stage returned). Only after process().
  bool isFinished() const;
  // Logs the bound, the count and each stage's input size at debug level, component "pipeline".
  void printStatus();

 private:
  void startWorkers();
  bool areAllThreadsDone();

  std::mutex mutex_;
  std::future<void> supervisor_;
  std::vector<PipelineWorker*> workers_;
  int processing_object_max_ = -1;
  int processing_object_count_ = 0;
  std::condition_variable room_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> error_{false};
  std::atomic<bool> cancel_{false};
  std::list<std::shared_ptr<void>> objects_;
};
