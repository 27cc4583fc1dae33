#include <korvi-daemon/state/thread_communicator.h>

ThreadCommunicator& ThreadCommunicator::getInstance() {
  static ThreadCommunicator* instance = new ThreadCommunicator();  // outlives every worker thread
  return *instance;
}

void ThreadCommunicator::Signal::wait(const std::function<bool()>& stop) {
  // One wait, not a predicate loop: a wake-up carries no state, and the caller re-checks its own condition.
  std::unique_lock<std::mutex> lock(mutex_);
  if (stop && stop()) return;
  condition_.wait_for(lock, timeout_);
}

void ThreadCommunicator::Signal::notifyAll() {
  // Passing through the mutex orders this wake-up after a waiter's reading of its stop condition.
  { std::lock_guard<std::mutex> lock(mutex_); }
  condition_.notify_all();
}

void ThreadCommunicator::waitForEvent() { newEvent_.wait(); }
void ThreadCommunicator::waitForPullEvent() { pullEvent_.wait(); }
void ThreadCommunicator::waitForNewLog() { newLog_.wait(); }
void ThreadCommunicator::waitForDoneEvent() { doneEvent_.wait(); }
void ThreadCommunicator::waitForCheckBackupWindowEvent(const std::function<bool()>& stop) { backupWindow_.wait(stop); }

void ThreadCommunicator::notifyNewEvent() { newEvent_.notifyOne(); }
void ThreadCommunicator::notifyNewLongPoll() { pullEvent_.notifyOne(); }
void ThreadCommunicator::notifyNewLog() { newLog_.notifyOne(); }
void ThreadCommunicator::notifyDoneEvent() { doneEvent_.notifyOne(); }
void ThreadCommunicator::notifyCheckBackupWindowEvent() { backupWindow_.notifyOne(); }

void ThreadCommunicator::notifyAllThreads() {
  newEvent_.notifyAll();
  pullEvent_.notifyAll();
  newLog_.notifyAll();
  doneEvent_.notifyAll();
  backupWindow_.notifyAll();
}
