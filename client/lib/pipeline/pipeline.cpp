#include <korvi-daemon/pipeline/pipeline.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include <tolvkit/log/log.h>

#define PIPELINE_LOG(level, tag, fmt, ...) \
  TOLV_LOG_TO(::Logger::DEFAULT_NAME, level, tag, "pipeline", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr std::chrono::milliseconds kSupervisorCycle{100};

bool isReady(const std::future<void>& task) {
  return task.valid() && task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

void BlockingQueue::push(void* object) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(object);
  }
  wakeup_.notify_one();
}

void* BlockingQueue::pop(int timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (!items_.empty()) {
      void* object = items_.front();
      items_.pop_front();
      return object;
    }
    if (timeout < 0) {
      wakeup_.wait(lock);
    } else {
      wakeup_.wait_for(lock, std::chrono::seconds(timeout));
    }
    if (items_.empty() || aborted_.load()) return nullptr;
  }
}

size_t BlockingQueue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

void BlockingQueue::abort() { aborted_.store(true); }

void BlockingQueue::notify() {
  // Under the mutex, so that a popper between its emptiness check and its wait cannot miss it.
  std::lock_guard<std::mutex> lock(mutex_);
  wakeup_.notify_all();
}

void BlockingQueue::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  wakeup_.wait(lock);
}

PipelineWorker::~PipelineWorker() {
  if (task_.valid()) task_.wait();
}

void PipelineWorker::handoverObject(void* object) {
  if (object == nullptr) PIPELINE_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "handover a null object");
  if (next_ != nullptr) {
    next_->input_.push(object);
  } else {
    manager_->freeObject(object);
  }
}

bool PipelineWorker::noMoreIncomingObject() {
  return previous_ == nullptr || (previous_->isThreadDone() && input_.size() == 0);
}

bool PipelineWorker::isThreadDone() const { return isReady(task_); }

PipelineManager::~PipelineManager() {
  if (supervisor_.valid()) supervisor_.wait();
  std::lock_guard<std::mutex> lock(mutex_);
  objects_.clear();
}

void PipelineManager::pushWorker(PipelineWorker* worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  workers_.push_back(worker);
}

void PipelineManager::setProcessingObjectMax(int max) {
  std::lock_guard<std::mutex> lock(mutex_);
  processing_object_max_ = max;
}

void PipelineManager::process() { supervisor_ = std::async(std::launch::async, [this] { startWorkers(); }); }

bool PipelineManager::requestNewObject(void* object, Deleter deleter) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (processing_object_max_ != -1 && processing_object_count_ >= processing_object_max_) {
    room_.wait(lock);
    if (abort_.load() || error_.load()) return false;
  }
  ++processing_object_count_;
  objects_.emplace_back(object, deleter);
  return true;
}

bool PipelineManager::freeObject(void* object) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found =
        std::find_if(objects_.begin(), objects_.end(), [object](const auto& owner) { return owner.get() == object; });
    if (found == objects_.end()) {
      PIPELINE_LOG(::Logger::LEVEL_ERROR, "[ERROR]", "free an object that is not registered: %p", object);
      return false;
    }
    --processing_object_count_;
    objects_.erase(found);
  }
  room_.notify_one();
  return true;
}

void PipelineManager::setAbort() {
  abort_.store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  for (PipelineWorker* worker : workers_) worker->input_.abort();
}

void PipelineManager::setError() { error_.store(true); }

void PipelineManager::setCancel() { cancel_.store(true); }

bool PipelineManager::isFinished() const { return isReady(supervisor_); }

void PipelineManager::printStatus() {
  std::vector<PipelineWorker*> workers;
  std::ostringstream text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text << "m_processing_object_max:   " << processing_object_max_ << "\n";
    text << "m_processing_object_count: " << processing_object_count_ << "\n";
    workers = workers_;
  }
  text << "m_workers: \n";
  for (PipelineWorker* worker : workers) {
    text << "\t" << static_cast<const void*>(worker) << ": " << worker->input_.size() << "\n";
  }
  PIPELINE_LOG(::Logger::LEVEL_DEBUG, "[DEBUG]", "\n%s\n", text.str().c_str());
}

void PipelineManager::startWorkers() {
  std::vector<PipelineWorker*> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers = workers_;
  }
  for (size_t i = 0; i < workers.size(); ++i) {
    workers[i]->manager_ = this;
    workers[i]->previous_ = i > 0 ? workers[i - 1] : nullptr;
    workers[i]->next_ = i + 1 < workers.size() ? workers[i + 1] : nullptr;
  }
  for (PipelineWorker* worker : workers) {
    worker->task_ = std::async(std::launch::async, [worker] { worker->run(); });
  }
  while (true) {
    std::this_thread::sleep_for(kSupervisorCycle);
    printStatus();
    if (abort_.load() || error_.load()) {
      {
        // Under the mutex, so that a registration between its check and its wait cannot miss it.
        std::lock_guard<std::mutex> lock(mutex_);
      }
      room_.notify_all();
      for (PipelineWorker* worker : workers) worker->input_.notify();
    }
    if (areAllThreadsDone()) break;
  }
}

bool PipelineManager::areAllThreadsDone() {
  std::vector<PipelineWorker*> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers = workers_;
  }
  for (PipelineWorker* worker : workers) {
    if (!worker->isThreadDone()) return false;
    if (worker->next_ != nullptr) {
      worker->next_->input_.abort();
      worker->next_->input_.notify();
    }
  }
  return true;
}
